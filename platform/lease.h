#pragma once

// Write leases: granted only while no other open file description of the file exists, and
// broken by any other open, which is how the program tells that another program has a file
// open, on systems that do not lock open files.

namespace morlaken::platform {

// A broken lease is announced with SIGIO, whose default action would end the process. The
// program asks each lease for its state instead, so the signal itself is not wanted. Call
// before taking a lease.
void ignoreLeaseBreakSignal();

} // namespace morlaken::platform
