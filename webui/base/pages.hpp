#pragma once
// Memory advice for large, short-lived buffers.
#include <cstddef>

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size), before anything there is touched: one page fault per
// 2 MiB instead of one per 4 KiB. Small ranges are left alone; the advice is
// a hint, and its failure changes nothing but speed.
void adviseHugePages(const void* data, std::size_t size);
