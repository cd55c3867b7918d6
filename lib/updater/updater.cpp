/*
 * Moves an upgrader from its recorded version to its target by finding a chain of version edges
 * and running the step of each edge in order. Update drives this through IUpdater, asking for
 * versions, edges and steps and storing the new version after each step. FileUpdater supplies the
 * edge list, the step table and the version file. Step names built in AddStep and in Update must
 * have the same format, or the lookup fails.
 */
#include "lib/updater/updater.h"

#include <deque>
#include <limits>
#include <set>

#include "lib/updater/log.h"
#include "lib/utils/config.h"
#include "lib/utils/files.h"
#include "platform/fs.h"

namespace k7::updater {

const Error& ErrNoPath() {
  static const Error e = Error::New("Updater find no path");
  return e;
}
const Error& ErrNoEdgeFunc() {
  static const Error e = Error::New("No corresponding edge function");
  return e;
}
const Error& ErrEdgeFailed() {
  static const Error e = Error::New("Update edge failed");
  return e;
}

std::vector<int> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  std::set<int> nodes;
  for (const auto& e : edges) nodes.insert({e.from, e.to});
  // A version that no edge mentions cannot be reached or left.
  if (!nodes.count(from) || !nodes.count(to)) return {};
  // Breadth-first search: every edge weighs one.
  std::map<int, int> prev{{from, from}};
  std::deque<int> queue{from};
  while (!queue.empty()) {
    int at = queue.front();
    queue.pop_front();
    if (at == to) break;
    for (const auto& e : edges) {
      // prev doubles as the visited set, so cycles and duplicate edges do not queue a version
      // twice.
      if (e.from == at && !prev.count(e.to)) {
        prev[e.to] = at;
        queue.push_back(e.to);
      }
    }
  }
  if (!prev.count(to)) return {};
  // Follows prev back from the target, then reverses: for edges 1-2, 2-3 and a search from 1 to 3,
  // {3, 2, 1} becomes {1, 2, 3}.
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(prev[path.back()]);
  return {path.rbegin(), path.rend()};
}

Error Update(IUpdater& u) {
  const std::string name = u.Name();
  Log().Info("Start to update {}", name);
  const int to = u.getToVersion();
  auto from = u.getFromVersion();
  if (!from.ok()) return from.error();
  // Handled before the search, whose one-element path for equal versions would otherwise count as
  // no path below.
  if (*from == to) {
    Log().Info("Already Up-to-date");
    return {};
  }
  const auto path = ShortestPath(u.getEdges(), *from, to);
  if (path.size() < 2) {
    Log().Error("Failed to find update path from {} to {}", *from, to);
    return ErrNoPath();
  }
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string step = fmt::format("Updater_{}_{}", path[i], path[i + 1]);
    auto fn = u.Step(step);
    if (!fn) {
      Log().Error("Cannot find function of {}", step);
      return ErrNoEdgeFunc();
    }
    if (auto err = fn()) {
      Log().Error("{} failed, {}", step, err);
      // The step's own error goes only to the log; callers see the fixed one.
      return ErrEdgeFailed();
    }
    // Recorded at once: a later failure must not make this step run again.
    if (auto err = u.SetVersion(path[i + 1])) return err;
  }
  Log().Info("Update {} success from {} to {}", name, *from, to);
  return {};
}

Result<int> ReadVersionFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text.ok()) return text.error();
  int64_t v = 0;
  // The parser's own words, with the text quoted and escaped.
  const std::string quoted = json::Dump(json::Json(*text));
  if (!utils::ParseDecimal(*text, v)) return Errorf("strconv.Atoi: parsing {}: invalid syntax", quoted);
  // The text is parsed in 64 bits, so 3000000000 is reported as out of range instead of being cut
  // by the cast to int.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return Errorf("strconv.Atoi: parsing {}: value out of range", quoted);
  return static_cast<int>(v);
}

Error WriteVersionFile(const std::string& path, int version) {
  // Mode 0600 is octal: read and write for the owner only.
  return utils::WriteFileAtomic(path, std::to_string(version), 0600);
}

Result<std::string> FileUpdater::versionPath() const { return utils::GetDataFolder(versionFile_); }

Error FileUpdater::SetVersion(int version) {
  auto path = versionPath();
  if (!path.ok()) return path.error();
  return WriteVersionFile(*path, version);
}

void FileUpdater::AddStep(int from, int to, std::function<Error()> fn) {
  // Adding the same pair again repeats the edge but replaces its function.
  edges_.push_back({from, to});
  steps_[fmt::format("Updater_{}_{}", from, to)] = std::move(fn);
}

}  // namespace k7::updater
