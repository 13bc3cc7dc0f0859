# The panel's build. `make run` and `make test` do all set-up on a fresh
# Debian machine (as root): packages, front-end modules, build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build setup frontend configure test-sanitize bench fuzz deploy clean

run: build
	@if [ ! -e ./vantrel ]; then cp demo/vantrel ./vantrel && chmod +x ./vantrel && echo "Installed the demo measurement program as ./vantrel"; fi
	./bin/webui-server

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 3 --timeout 900

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure frontend
	cmake --build $(BUILD) -j $(JOBS)

frontend: setup
	@if [ -f frontend/package.json ]; then \
	  cd frontend && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build; \
	fi

test-sanitize: setup frontend
	$(MAKE) BUILD=build-asan CMAKE_FLAGS=-DWEBUI_SANITIZE=address test
	$(MAKE) BUILD=build-tsan CMAKE_FLAGS=-DWEBUI_SANITIZE=thread test

bench: build
	bash bench/run-all

fuzz: setup
	bash fuzz/run

# Copies the measurement program to the board named by RP_HOST_NAME.
RP_USER ?= root
deploy:
	@if [ -z "$(RP_HOST_NAME)" ]; then echo "deploy: RP_HOST_NAME is not set (make deploy RP_HOST_NAME=<board>)" >&2; exit 2; fi
	@bash scripts/deploy "$(RP_HOST_NAME)" "$(RP_USER)"

clean:
	rm -rf $(BUILD) build-asan build-tsan bin/webui-server webui/static
