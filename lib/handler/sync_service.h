// The full user sync as the channel handlers and the worker threads see it.
#pragma once

#include "lib/utils/error.h"

namespace k7::handler {

class ISyncService {
 public:
  virtual ~ISyncService() = default;
  // syncLocally: re-apply the stored records to the local accounts without the
  // directory; otherwise ask the directory for fresh records.
  virtual Error SyncUser(bool syncLocally) = 0;
};

}  // namespace k7::handler
