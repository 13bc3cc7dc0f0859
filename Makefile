# The panel's build. `make run` and `make test` do all set-up on a fresh
# Debian machine (as root): packages, front-end modules, build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ON turns compiler warnings into errors; CI builds that way.
WEBUI_WERROR ?= OFF

.PHONY: screenshots run test build setup setup-run frontend frontend-run configure configure-run test-sanitize test-asan test-tsan bench fuzz deploy clean

# Installs, configures and builds only what it starts: the server and the
# front end; no test tools, no tests.
run: configure-run
	cmake --build $(BUILD) -j $(JOBS) --target webui-server
	@if [ ! -e ./vantrel ]; then cp demo/vantrel ./vantrel && chmod +x ./vantrel && echo "Installed the demo measurement program as ./vantrel"; fi
	./bin/webui-server

CTEST_ARGS ?=
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 3 --timeout 900 $(CTEST_ARGS)

setup:
	@bash scripts/setup test

setup-run:
	@bash scripts/setup run

# The front end's modules must exist before CMake decides on the browser test.
configure: setup frontend
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBUI_WERROR=$(WEBUI_WERROR) -DWEBUI_TESTS=ON $(CMAKE_FLAGS) >/dev/null

configure-run: setup-run frontend-run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBUI_WERROR=$(WEBUI_WERROR) -DWEBUI_TESTS=OFF $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The front end's build needs its dependencies; the tests also need its
# development modules (the browser driver), which `npm ci` installs in full.
FRONTEND_FRESH = [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]
frontend: setup
	@cd frontend && { $(FRONTEND_FRESH) && [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build

frontend-run: setup-run
	@cd frontend && { $(FRONTEND_FRESH) || npm ci --omit=dev --no-audit --no-fund --loglevel=error; } && npm run --silent build

# Sanitizer builds run the same suites. The black-box tests start the
# sanitized server of their own build tree, which inherits these options; the
# harness fails a test whose server wrote a report, and a report in a test
# program makes it exit non-zero.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1

# The browser suite runs in the plain build only: its timing checks (long
# tasks, reboot follow-up, job starts) are not meant for a server slowed
# several times by the sanitizers, and every request path it drives is also
# driven by the black-box suites that do run sanitized.
SANITIZE_CTEST_ARGS = -E '^browser'

test-asan: setup frontend
	$(ASAN_ENV) $(MAKE) BUILD=$(ASAN_BUILD) CMAKE_FLAGS=-DWEBUI_SANITIZE=address CTEST_ARGS="$(SANITIZE_CTEST_ARGS)" test

test-tsan: setup frontend
	$(TSAN_ENV) $(MAKE) BUILD=$(TSAN_BUILD) CMAKE_FLAGS=-DWEBUI_SANITIZE=thread CTEST_ARGS="$(SANITIZE_CTEST_ARGS)" test

# Both runs happen even when the first fails.
test-sanitize: setup frontend
	@status=0; \
	$(MAKE) test-asan || status=1; \
	$(MAKE) test-tsan || status=1; \
	exit $$status

# Refreshes docs/screenshots from the browser tests.
screenshots: build
	UPDATE_SCREENSHOTS=1 tests/netns-run tests/browser/run "$$(pwd)/bin/webui-server"

bench: build
	bash bench/run-all

fuzz: setup
	bash fuzz/run

# Copies the measurement program to the board named by RP_HOST_NAME, as
# RP_USER when given, else as the user that devices.json lists for it (root
# when it lists none).
RP_USER ?=
deploy:
	@if [ -z "$(RP_HOST_NAME)" ]; then echo "deploy: RP_HOST_NAME is not set (make deploy RP_HOST_NAME=<board>)" >&2; exit 2; fi
	@bash scripts/deploy "$(RP_HOST_NAME)" "$(RP_USER)"

clean:
	rm -rf $(BUILD) build-asan build-tsan bin/webui-server webui/static
