// The processor's vector registers keep the last data a thread copied or decrypted
// (memcpy and AES work through them), and a dump of the process records every thread's
// registers. Threads that handle secrets clear them before they wait for more work.
#pragma once

namespace k7::platform {

// Zeroes the calling thread's vector registers where that is safe to do from C++
// (x86-64 Linux: all of them are the caller's to lose); elsewhere it does nothing.
void ClearVectorRegisters();

}  // namespace k7::platform
