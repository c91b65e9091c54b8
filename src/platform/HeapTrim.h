#pragma once
// Gives the C heap's free pages back to the system now and then.
//
// glibc keeps a heap (arena) per thread that allocates, and memory freed there stays with that
// heap: only its top is ever returned. Quote records are made on one thread and freed on another,
// so free pages scattered inside the heaps grow with the records streamed (about 1.5 MB per million
// here) although nothing is kept. malloc_trim returns every whole free page of every heap; run on
// the main thread every half minute, it holds the program's memory flat while quotes stream.
namespace platform {

// Returns the free pages of every heap at once.
void TrimHeap();
// Trims every periodMs on the application's thread, from now until the application ends.
void StartHeapTrimming(int periodMs = 30000);

} // namespace platform
