// The "device_signature" state file, read the way the start-up check reads it.
//
// Input: the file's content.
//
// Checked: a file that loads is written back and loads as the same signature; the
// comparison with the current machine runs on whatever the file held.
#include "fuzz/fuzz_support.h"
#include "lib/device_uuid/device_uuid.h"

using k7fuzz::Check;
namespace du = k7::device_uuid;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::DataFolder();
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = k7fuzz::DataPath("device_signature");
  k7fuzz::WriteFile(path, k7fuzz::AsText(data, size));
  auto sig = du::LoadFromFile(path);
  if (!sig.ok()) return 0;

  Check(!du::SaveToFile(path, *sig), "saving a loaded signature failed");
  auto again = du::LoadFromFile(path);
  Check(again.ok() && *again == *sig, "a saved signature did not load as itself");

  const du::DeviceSignature current{2, "4c4c4544-0042-3510-8052-b4c04f4b4e32", {"S3Z9NX0K123456"}, {"52:54:00:12:34:56"}};
  const bool changed = du::CompareSignature(*sig, current);
  // The same machine: the same BIOS UUID and one common disk or network address.
  const bool same = sig->BiosUuid == current.BiosUuid && (!du::intersection(sig->DiskUuids, current.DiskUuids).empty() ||
                                                          !du::intersection(sig->MacAddrs, current.MacAddrs).empty());
  Check(changed == !same, "the comparison disagrees with its rule");
  return 0;
}
