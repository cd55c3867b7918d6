// The SMBIOS firmware table parser, on the table the platform hands over ("RSMB"
// layout: an 8-byte header, then the structure table).
//
// Input: the table.
//
// Checked: the serial number/UUID reader and the product UUID reader agree on whether
// the table is usable; the product UUID is empty or lower-case 8-4-4-4-12; the display
// UUID is one of its fixed texts or upper-case 8-4-4-4-12; the device signature's UUID
// comes from the table whenever the table names one.
#include <cctype>

#include "fuzz/fuzz_support.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"

using k7fuzz::Check;

namespace {

bool isUuidText(const std::string& s, bool upper) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (dash) continue;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isxdigit(c) || (std::isalpha(c) && (upper ? !std::isupper(c) : !std::islower(c)))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k7fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> raw(data, size);
  auto info = k7::system::parseSmbios(raw);
  auto product = k7::system::productUuid(raw);
  Check(info.ok() == product.ok(), "the two readers disagree on the table");
  if (!info.ok()) return 0;

  Check(product->empty() || isUuidText(*product, false), "product UUID text: " + *product);
  const std::string& u = info->Uuid;
  Check(u.empty() || u == "Not present" || u == "Not settable" || isUuidText(u, true), "display UUID text: " + u);
  Check(info->SN.find('\0') == std::string::npos, "a string with a NUL");

  auto bios = k7::device_uuid::BiosUuidFromFirmware(k7::Result<k7::Bytes>(k7::Bytes(raw.begin(), raw.end())));
  if (!product->empty()) Check(bios.ok() && *bios == *product, "the device signature ignored the table's UUID");
  return 0;
}
