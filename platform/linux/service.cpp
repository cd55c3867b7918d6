#include "platform/service.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace k7::platform {

Result<std::unique_ptr<Service>> Service::New(ServiceConfig config, ServiceProgram& program) {
  if (config.name.empty()) return Error::New("service name is empty");
  return std::unique_ptr<Service>(new Service(std::move(config), program));
}

Error Service::Run() {
  // Block the stop signals before Start creates any thread, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::Code(std::string("pthread_sigmask: ") + std::strerror(rc), "os", rc, rc);
  }
  // The agent's files and folders are owner-only unless a mode says otherwise.
  ::umask(077);
  // Blocks of 256 KiB and more (the buffer of a directory message of megabytes) are
  // mapped on their own and handed back to the system when freed. By default glibc
  // raises this threshold after the first such block is freed, and later ones then
  // stay in the heap of whichever thread read them: a directory sending large messages
  // over a few connections grew the agent past 130 MiB that way.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (auto err = program_.Start()) return err;
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return program_.Stop();
}

}  // namespace k7::platform
