#include <winsock2.h>
// winsock2.h first: mstcpip.h needs its types.
#include <mstcpip.h>

#include "platform/net.h"

#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

namespace k7::platform {
namespace {
// TCP_INFO_v0 (Windows 10 1703 and later), declared here because the headers offer
// it only to programs that require that release.
struct tcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
}  // namespace

// Sent and unacknowledged bytes only: Windows tells nothing of what waits in its
// send buffer.
Result<size_t> UnacknowledgedBytes(uintptr_t native) {
  DWORD version = 0;
  tcpInfoV0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(native), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0) {
    return Errorf("SIO_TCP_INFO: error {}", ::WSAGetLastError());
  }
  return static_cast<size_t>(info.BytesInFlight);
}

}  // namespace k7::platform
