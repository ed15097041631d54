// What a crash can leave at each step of an update of a chain and its key,
// built by hand: every existing file first gets its .tolv-old name (a hard
// link), then the new texts are written in full (.tolv-new), then the chain
// and then the key are renamed into place, then the .tolv-old names are
// removed. Beside them, what someone else may have done to those names
// meanwhile: an old file deleted as a "stale copy", a link, a FIFO or a
// directory put there. The file set's tests repair each state by itself, the
// certificate store's through a cycle's repair.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolv::testing {

enum class PairAfter { Old, New, Absent };

struct CrashState {
  std::string step;
  bool oldPair;  // the pair ("old chain", "old key") existed before the update
  std::vector<std::string> actions;
  PairAfter after;  // what a repair leaves
  bool changed;     // whether the repair changes a file a reader sees
};

inline const std::vector<CrashState>& crashStates() {
  using enum PairAfter;
  static const std::vector<CrashState> states = {
      {"chain kept", true, {"keep chain"}, Old, false},
      {"both kept", true, {"keep chain", "keep key"}, Old, false},
      {"new chain half written", true, {"keep chain", "keep key", "half chain"}, Old, false},
      {"new key half written", true, {"keep chain", "keep key", "new chain", "half key"}, Old, false},
      {"both new texts written", true, {"keep chain", "keep key", "new chain", "new key"}, Old, false},
      {"chain in place", true, {"keep chain", "keep key", "new chain", "new key", "place chain"}, Old, true},
      {"key in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "place key"}, New, false},
      {"one old name removed", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "place key", "drop old chain"}, New,
       false},
      // A power cut may keep a later rename and lose an earlier one.
      {"key in place before the chain", true,
       {"keep chain", "keep key", "new chain", "new key", "place key"}, Old, true},
      // An undo cut short: the old chain linked back to its .tolv-new name.
      {"undo half done", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "relink old chain"}, Old, true},
      {"new pair, texts written", false, {"new chain", "new key"}, Absent, false},
      // Nothing proves the chain the update's own, so the update is finished.
      {"new pair, chain in place", false, {"new chain", "new key", "place chain"}, New, true},
      {"key's old name deleted, new chain written", true, {"keep chain", "new chain"}, Old, false},
      {"key's old name deleted, both new texts written", true,
       {"keep chain", "keep key", "new chain", "new key", "drop old key"}, Old, false},
      {"key's old name deleted, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old key"}, Old, true},
      {"chain's old name deleted, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old chain"}, New, true},
      {"link at the chain's old name, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old chain", "link old chain"}, New,
       true},
      {"link at the key's new name, chain in place", true,
       {"keep chain", "keep key", "new chain", "place chain", "link new key"}, Old, true},
      {"FIFO at the chain's new name", true, {"fifo new chain"}, Old, false},
      {"directory at the key's old name", true, {"keep chain", "dir old key"}, Old, false},
      {"directory at the chain's new name, key's old name deleted", true, {"dir new chain"}, Old, false},
  };
  return states;
}

// Lays out state in dir (an empty folder): the old pair when it had one,
// then its actions, the new texts being newChain and newKey and a planted
// link pointing at linkTarget. False when an action could not be done.
inline bool leaveCrashState(const std::string& dir, const CrashState& state, const std::string& newChain,
                            const std::string& newKey, const std::string& linkTarget) {
  const auto at = [&](const char* name) { return dir + "/" + name; };
  const auto write = [&](const char* name, const std::string& text, mode_t mode) {
    std::ofstream(at(name), std::ios::binary) << text;
    return ::chmod(at(name).c_str(), mode);
  };
  const auto link = [&](const char* from, const char* to) { return ::link(at(from).c_str(), at(to).c_str()); };
  const auto move = [&](const char* from, const char* to) { return ::rename(at(from).c_str(), at(to).c_str()); };
  const auto folder = [&](const char* name) {
    std::filesystem::create_directories(at(name));
    return write((std::string(name) + "/inside").c_str(), "x", 0644);
  };
  if (state.oldPair && (write("fullchain.pem", "old chain", 0644) != 0 || write("privkey.pem", "old key", 0600) != 0)) {
    return false;
  }
  for (const std::string& action : state.actions) {
    int failed = 0;
    if (action == "keep chain") failed = link("fullchain.pem", ".fullchain.pem.tolv-old");
    if (action == "keep key") failed = link("privkey.pem", ".privkey.pem.tolv-old");
    if (action == "half chain") failed = write(".fullchain.pem.tolv-new", newChain.substr(0, 6), 0644);
    if (action == "new chain") failed = write(".fullchain.pem.tolv-new", newChain, 0644);
    if (action == "half key") failed = write(".privkey.pem.tolv-new", newKey.substr(0, 3), 0600);
    if (action == "new key") failed = write(".privkey.pem.tolv-new", newKey, 0600);
    if (action == "place chain") failed = move(".fullchain.pem.tolv-new", "fullchain.pem");
    if (action == "place key") failed = move(".privkey.pem.tolv-new", "privkey.pem");
    if (action == "drop old chain") failed = ::unlink(at(".fullchain.pem.tolv-old").c_str());
    if (action == "relink old chain") failed = link(".fullchain.pem.tolv-old", ".fullchain.pem.tolv-new");
    if (action == "drop old key") failed = ::unlink(at(".privkey.pem.tolv-old").c_str());
    if (action == "link old chain") failed = ::symlink(linkTarget.c_str(), at(".fullchain.pem.tolv-old").c_str());
    if (action == "link new key") failed = ::symlink(linkTarget.c_str(), at(".privkey.pem.tolv-new").c_str());
    if (action == "fifo new chain") failed = ::mkfifo(at(".fullchain.pem.tolv-new").c_str(), 0644);
    if (action == "dir old key") failed = folder(".privkey.pem.tolv-old");
    if (action == "dir new chain") failed = folder(".fullchain.pem.tolv-new");
    if (failed != 0) return false;
  }
  return true;
}

}  // namespace tolv::testing
