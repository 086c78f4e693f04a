#pragma once

#include <string>

namespace sorvane {

// Asks the system to back the whole pages of a large reserved string with huge pages, so that
// its first touches cost a few page faults instead of one per 4 KiB. Does nothing for small
// strings or where the system has no such advice.
void advise_huge_pages(std::string& text);

// Makes the allocator hand every large block straight back to the system when it is freed, so
// that the memory of a burst of large images does not stay with the process once it is idle.
// Call once at start-up, before any thread runs.
void return_large_blocks_to_system();

// Held by each question while it runs. When the last question in flight ends and the allocator
// keeps more than a few MiB free (after a burst of large images), that memory goes back to the
// system. Sequential calls of ordinary sizes keep theirs for the next call.
class CallMemoryScope {
 public:
  CallMemoryScope();
  CallMemoryScope(const CallMemoryScope&) = delete;
  CallMemoryScope& operator=(const CallMemoryScope&) = delete;
  ~CallMemoryScope();
};

}  // namespace sorvane
