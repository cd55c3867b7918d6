// The installation side of the agent on Linux: everything the agent expects to find in
// its data folder before its first start, written with the agent's own libraries, and
// the registration of the device with the directory.
#pragma once

#include <string>

#include "lib/system/system_uuid.h"
#include "lib/utils/error.h"
#include "tools/directory_sim/records.h"

namespace k7::provision {

struct Options {
  std::string tenant;
  std::string domain;                         // the directory server, host[:port]
  std::string status = "newly_installed";     // the first device status
  std::string directory_status = "updated";   // what the directory will answer ("updated": approved)
  bool force = false;                         // replace the keys of an earlier installation
  // The publisher whose signature the agent's self-upgrade asks for: certificates in
  // PEM, written as "upgrade_publisher.pem". Empty: none (every upgrade is refused).
  std::string publisher_pem;
};

// What the directory must know of the device.
struct Outcome {
  std::string data_folder;
  dirsim::DeviceRegistration registration;
};

// Writes into the data folder (created when missing, owner-only): "config_version",
// "tenant", "domain", "device_status", "k2" (a fresh salt bound to the system volume),
// "private.key" (a new RSA key encrypted under key2), the master-type row of the
// random store (a new random key encrypted under a new master key), the first
// "device_signature" and, when given, the upgrade publisher. The master key leaves
// only encrypted under key2, in the registration. Refuses to replace existing keys unless `force`. `system` provides the
// system volume identifier that binds key2.
Result<Outcome> Provision(const Options& options, system::ISystemUuid& system);

// The settings as the agent needs them: a tenant is one word of printable text; a
// domain is host[:port] (a port 1-65535, a host of letters, digits, '-' and '.', or an
// IPv6 address in brackets), nothing else: no white space, line break, scheme or path.
// The error says what is wrong.
Error CheckTenant(std::string_view tenant);
Error CheckDomain(std::string_view domain);

// Replaces the tenant and/or the domain of a provisioned data folder (an empty value
// keeps the current one), keeping the device's keys, stores and status. The agent
// reads them at its next start.
Error Reconfigure(const std::string& tenant, const std::string& domain);

}  // namespace k7::provision
