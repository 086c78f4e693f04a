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

}  // namespace sorvane
