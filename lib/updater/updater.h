// Versioned upgraders of the data folder's files. Each upgrader records its version in
// a small file, knows its target version and offers one step per version edge; Update
// runs the shortest chain of steps from the recorded version to the target.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::updater {

struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  // The name used in log lines.
  virtual std::string Name() const = 0;
  // The version currently recorded.
  virtual Result<int> getFromVersion() = 0;
  // The target version of this agent.
  virtual int getToVersion() = 0;
  virtual std::vector<UpdaterEdge> getEdges() = 0;
  // Records a version.
  virtual Error SetVersion(int version) = 0;
  // The step named "Updater_<from>_<to>", or an empty function when there is none.
  virtual std::function<Error()> Step(const std::string& name) = 0;
};

// Fixed errors of the driver.
const Error& ErrNoPath();        // "Updater find no path"
const Error& ErrNoEdgeFunc();    // "No corresponding edge function"
const Error& ErrEdgeFailed();    // "Update edge failed"

// Brings the upgrader's files from the recorded version to the target. The version is
// recorded after every step that succeeds, so a run that fails part-way resumes at the
// failed step next time (the steps cannot safely run twice).
Error Update(IUpdater& u);

// The fewest-edges path from `from` to `to` as the ordered versions including both
// ends; fewer than two versions when there is none.
std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to);

// A version file: decimal digits with an optional sign and nothing else.
Result<int> ReadVersionFile(const std::string& path);
Error WriteVersionFile(const std::string& path, int version);

// An upgrader whose version is a file of the data folder and whose steps are
// registered by name.
class FileUpdater : public IUpdater {
 public:
  explicit FileUpdater(std::string versionFile) : versionFile_(std::move(versionFile)) {}
  std::vector<UpdaterEdge> getEdges() override { return edges_; }
  Error SetVersion(int version) override;
  std::function<Error()> Step(const std::string& name) override {
    auto it = steps_.find(name);
    return it == steps_.end() ? std::function<Error()>() : it->second;
  }

 protected:
  Result<std::string> versionPath() const;
  void AddStep(int from, int to, std::function<Error()> fn);

 private:
  std::string versionFile_;
  std::vector<UpdaterEdge> edges_;
  std::map<std::string, std::function<Error()>> steps_;
};

}  // namespace k7::updater
