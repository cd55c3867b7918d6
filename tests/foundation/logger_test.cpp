/*
 * Checks the path of a log entry from formatting through levels and rotation to the file, and what
 * is later collected from that file. Loggers obtained from Get are bound to a path and a levels
 * file by ResetLogPathAndLogLevel, and the tests then read the file back as raw bytes. The helpers
 * below recognise whole entries, so that torn or interleaved lines show up. The remaining tests
 * cover the timing of error reports and the redirection of standard error.
 */
#include <climits>
#include "lib/logger/logger.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "lib/logger/report.h"
#include "lib/logger/stderr_file.h"
#include "lib/logger/writer.h"
#include "tests/support/support.h"

namespace k7::logger {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  // Binary mode keeps CR LF visible on Windows. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final line feed adds no empty last piece, and carriage returns stay: "a\r\nb\r\n" gives "a\r"
// and "b\r".
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < content.size();) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The message of a whole entry line as written to the file (CR LF end, unquoted
// message), or "" when the line is not one whole entry.
std::string WholeEntryMessage(const std::string& line) {
  const size_t msg = line.find(" msg="), func = line.find(" func=");
  // All markers must be there in the order the formatter writes them, and the CR must be last. An
  // entry cut short or mixed with another thus fails at least when its start, its end or a marker
  // is lost.
  if (line.rfind("time=", 0) != 0 || line.empty() || line.back() != '\r' || msg == std::string::npos ||
      func == std::string::npos || func < msg || line.find(" file=", func) == std::string::npos) {
    return "";
  }
  // 5 is the length of " msg=". With msg at 10 and func at 20, the message starts at 15 and has 20
  // - 10 - 5 = 5 characters.
  return line.substr(msg + 5, func - msg - 5);
}

// A log file a few bytes short of the rotation size.
void FillNearlyToRotation(const std::string& path) {
  // Ends 98 bytes below the limit, since the CR LF adds two. The stream is a temporary, so the
  // file is closed and complete when the statement ends.
  std::ofstream(path, std::ios::binary) << std::string(kRotateSize - 100, 'x') << "\r\n";
}

TEST(Logger, LineFormat) {
  // Taken here, so the entry names TestBody and this source file.
  SourceLocation loc = SourceLocation::current();
  std::string line = FormatEntry(Level::kWarning, "Unknown message 'x'", loc);
  std::regex re(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning )re"
                R"re(msg="Unknown message 'x'" func=TestBody file="logger_test.cpp:\d+"$)re");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_NE(FormatEntry(Level::kInfo, "plain", loc).find(" msg=plain "), std::string::npos);
  // Escaping the line feed keeps an entry on a single line, which reading the log line by line
  // depends on.
  EXPECT_NE(FormatEntry(Level::kInfo, "a\"b\nc", loc).find(R"(msg="a\"b\nc")"), std::string::npos);
}

TEST(Logger, FunctionNameIsTheBareName) {
  EXPECT_EQ(FunctionName("void k7::service::Program::run()"), "run");
  // A lambda is logged under the name of the function around it.
  EXPECT_EQ(FunctionName("k7::service::Program::Start()::<lambda()>"), "Start");
  EXPECT_EQ(FunctionName("int main()"), "main");
  EXPECT_EQ(FunctionName("std::string k7::Foo<T>::bar(int) [with T = int]"), "bar");
}

TEST(Logger, LevelsFileParsing) {
  // Blanks around the equals sign, a trailing CR, a second equals sign or a lone sign make a line
  // unusable. A number too large for int is clamped to INT_MAX, but one with 23 digits, past 64
  // bits, drops its line. An empty name is accepted.
  auto levels = ParseLevels(
      "lib_db=5\nlib_ipc = 6\nlib_user=6\r\nbad\nx=y\nlib_db=3\nlib_crypto=2\n=4\na=1=2\n"
      "zeros=0000000005\nbig=99999999999\nhuge=99999999999999999999999\nneg=-3\nsign=+\n");
  // Copied in the order returned, so for lib_db the later 3 replaces the earlier 5.
  std::map<std::string, int> got;
  for (auto& [k, v] : levels) got[k] = v;
  EXPECT_EQ(got, (std::map<std::string, int>{{"lib_db", 3},
                                             {"lib_crypto", 2},
                                             {"", 4},
                                             {"zeros", 5},
                                             {"big", INT_MAX},
                                             {"neg", -3}}));
}

TEST(Logger, BindingWritesCRLFAtConfiguredLevels) {
  k7test::TempDir dir;
  // Binary: a text stream would end Windows lines with CR LF, and a carriage return
  // makes a level unusable.
  std::ofstream(dir.Path("component.debug"), std::ios::binary) << "lib_db=5\nlib_user = 5\n";
  // Both loggers exist before the binding, so the reset has to reach loggers already handed out.
  Logger& db = Get("lib_db");
  Logger& user = Get("lib_user");
  ResetLogPathAndLogLevel(dir.Path("service.log"), dir.Path("component.debug"));
  Logger& late = Get("lib_late");  // created after binding: bound at once

  db.Debug("db debug line");
  user.Debug("user debug line");
  user.Info("user info line");
  late.Info("late line");
  std::string content = ReadAll(dir.Path("service.log"));
  EXPECT_NE(content.find("db debug line"), std::string::npos);
  EXPECT_EQ(content.find("user debug line"), std::string::npos) << "spaces around = make the line unusable";
  EXPECT_NE(content.find("user info line"), std::string::npos);
  EXPECT_NE(content.find("late line"), std::string::npos);
  // Every line feed is preceded by a carriage return.
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') {
      EXPECT_TRUE(i > 0 && content[i - 1] == '\r') << "at " << i;
    }
  }
}

TEST(Logger, LongEntriesOfTwoComponentsStayWholeLines) {
  k7test::TempDir dir;
  Logger& a = Get("lib_long_a");
  Logger& b = Get("lib_long_b");
  ResetLogPathAndLogLevel(dir.Path("service.log"), dir.Path("component.debug"));
  // Entries of several working buffers each, from two threads at once; together
  // below the rotation size.
  constexpr size_t kEntry = 20000;
  constexpr int kEach = 20;
  auto write = [](Logger& l, char letter) {
    // One letter per thread: a line with both letters would reveal entries that ran into each
    // other. The total is 2 * 20 * 20000 = 800000 bytes plus the short prefixes, below the 1048576
    // at which rotation would split the result over two files.
    const std::string msg(kEntry, letter);
    for (int i = 0; i < kEach; ++i) l.Info("{}", msg);
  };
  // std::thread copies its arguments, so std::ref is needed to pass the logger itself.
  std::thread ta(write, std::ref(a), 'a'), tb(write, std::ref(b), 'b');
  ta.join();
  tb.join();
  std::map<char, int> whole;
  for (const auto& line : SplitLines(ReadAll(dir.Path("service.log")))) {
    const std::string msg = WholeEntryMessage(line);
    ASSERT_FALSE(msg.empty()) << "not a whole entry: " << line.substr(0, 80) << "..." << line.size();
    // Counts only entries of full length made of a single letter, so the comparison below also
    // catches lost entries.
    if (msg.size() == kEntry && msg.find_first_not_of(msg[0]) == std::string::npos) ++whole[msg[0]];
  }
  EXPECT_EQ(whole, (std::map<char, int>{{'a', kEach}, {'b', kEach}}));
}

TEST(Logger, RotationFallsBetweenEntries) {
  k7test::TempDir dir;
  const std::string path = dir.Path("service.log");
  FillNearlyToRotation(path);
  Logger& l = Get("lib_rotation");
  ResetLogPathAndLogLevel(path, dir.Path("component.debug"));
  const std::string big(20000, 'r');
  l.Info("{}", big);  // begins below 1 MiB, ends above
  l.Info("after");
  // The long entry ends the rotated file, whole; the new file begins with the next entry.
  const auto old = SplitLines(ReadAll(path + "_1"));
  // The filler line and the long entry. The size is checked before an entry is written, not after,
  // so the entry that crosses the limit stays with the old file.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(WholeEntryMessage(old[1]), big);
  const auto fresh = SplitLines(ReadAll(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(WholeEntryMessage(fresh[0]), "after");
}

TEST(ToCRLF, ConvertsLineFeedsOnly) {
  EXPECT_EQ(ToCRLF("a\nb\n"), "a\r\nb\r\n");
  // An existing CR is not recognised, so text that already has CR LF gets a second CR. Callers
  // should pass bare line feeds.
  EXPECT_EQ(ToCRLF("a\r\nb"), "a\r\r\nb");
  EXPECT_EQ(ToCRLF(""), "");
}

TEST(RotateLogWriter, RotatesAboveOneMiB) {
  k7test::TempDir dir;
  std::string path = dir.Path("service.log");
  // Fills all sixteen numbered copies, so that one rotation has to shift each of them and drop the
  // last.
  for (int n = 1; n <= 16; ++n) std::ofstream(path + "_" + std::to_string(n)) << "old " << n;
  std::ofstream(path) << std::string(kRotateSize, 'x');  // exactly 1 MiB: not yet rotated
  RotateLogWriter w(path);
  // Exactly at the limit is not above it, so the six bytes are appended. Only the next write finds
  // the file too large and rotates first.
  ASSERT_FALSE(w.Write("first\n"));
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kRotateSize) + 6);
  ASSERT_FALSE(w.Write("second\n"));
  EXPECT_EQ(ReadAll(path), "second\n");
  EXPECT_EQ(fs::file_size(path + "_1"), static_cast<uintmax_t>(kRotateSize) + 6);
  EXPECT_EQ(ReadAll(path + "_2"), "old 1");
  EXPECT_EQ(ReadAll(path + "_16"), "old 15") << "the oldest copy was deleted";
  EXPECT_FALSE(fs::exists(path + "_17"));
}

TEST(RotateLogWriter, UnwritableFolderIsReportedNotFatal) {
  k7test::TempDir dir;
  RotateLogWriter w(dir.Path("missing/service.log"));
  EXPECT_TRUE(w.Write("x\n"));
  EXPECT_TRUE(w.Write("y\n")) << "the next write tries again";
}

TEST(ErrorReport, DueTenSecondsAfterAnErrorAtMostDaily) {
  ErrorReport r;
  auto t0 = WallClock::now();
  EXPECT_FALSE(r.NeedReport(t0));
  // The times are passed in, so the ten-second and daily rules are tested without waiting.
  r.NotifyErrorFired(t0);
  r.NotifyErrorFired(t0 + 5s);  // the first unreported time stays
  EXPECT_FALSE(r.NeedReport(t0 + 9s));
  EXPECT_TRUE(r.NeedReport(t0 + 10s));
  r.SetLastErrorSent(t0 + 11s);
  EXPECT_FALSE(r.NeedReport(t0 + 12s));
  // Ten seconds later this error would be due, but the daily limit counts from the last sending at
  // t0 + 11s and holds it back until 24 hours have passed.
  r.NotifyErrorFired(t0 + 20s);
  EXPECT_FALSE(r.NeedReport(t0 + 11s + 23h));
  EXPECT_TRUE(r.NeedReport(t0 + 11s + 24h));
}

TEST(ErrorReport, ErrorEntriesArmTheProcessReport) {
  // Report() is shared by the whole process and may hold errors from other tests. Marking a report
  // as sent two days ago clears them and also keeps the daily limit out of the way.
  Report().SetLastErrorSent(WallClock::now() - 48h);
  Get("lib_x").Warn("only a warning");
  EXPECT_FALSE(Report().NeedReport(WallClock::now() + 11s));
  Get("lib_x").Error("an error");
  EXPECT_TRUE(Report().NeedReport(WallClock::now() + 11s));
}

TEST(CollectLogs, TailsOfTheKnownFiles) {
  k7test::TempDir dir;
  {
    // The inner block closes the stream, so all lines are on disk before they are collected.
    std::ofstream out(dir.Path("service.log"), std::ios::binary);
    for (int i = 1; i <= 120; ++i) {
      if (i == 100) {
        out << "  time=x msg=\">>> [deviceLog] {secret tail}\"\r\n";
      } else {
        out << "  line " << i << "\r\n";
      }
    }
  }
  std::ofstream(dir.Path("login.log")) << "only";
  std::ofstream(dir.Path("other.log")) << "ignored";
  auto logs = CollectLogs(dir.path());
  ASSERT_EQ(logs.size(), 2u);
  const auto& svc = logs["service.log"];
  ASSERT_EQ(svc.size(), 50u);
  EXPECT_EQ(svc.front(), "line 72");
  EXPECT_EQ(svc[48], "line 120");
  EXPECT_EQ(svc[49], "") << "the final line feed yields an empty last piece";
  EXPECT_EQ(svc[28], "[deviceLog] (content)");
  EXPECT_EQ(logs["login.log"], std::vector<std::string>{"only"});
}

TEST(CollectLogs, LongDeviceLogLineIsReplacedWhole) {
  k7test::TempDir dir;
  const std::string path = dir.Path("service.log");
  FillNearlyToRotation(path);
  Logger& ws = Get("lib_websocket");
  ResetLogPathAndLogLevel(path, dir.Path("component.debug"));
  // A previous report as the conversation logs it, long enough for several working
  // buffers, once across the rotation point and once inside the new file.
  const std::string content(12000, 'q');
  // Starts below the rotation size and ends above it, so it goes whole into the rotated copy. The
  // current file then begins with "between", and the collected result holds only the second
  // report.
  ws.Info(">>> [deviceLog] {}", content);
  ws.Info("between");
  ws.Info(">>> [deviceLog] {}", content);
  ws.Info("last");
  const auto logs = CollectLogs(dir.path());
  ASSERT_TRUE(logs.contains("service.log"));
  // Each piece as its message (trimmed pieces have lost their CR); the report is
  // replaced, and no piece carries any of its content.
  std::vector<std::string> messages;
  for (const auto& piece : logs.at("service.log")) {
    // Checked on the raw piece, before the message is extracted, so content outside a well-formed
    // entry is noticed too.
    EXPECT_EQ(piece.find("qqqq"), std::string::npos) << "report content escaped: " << piece.substr(0, 120);
    const bool plain = piece.empty() || piece == "[deviceLog] (content)";
    // WholeEntryMessage insists on the CR that trimming took away, so it is put back. Without it
    // each entry would come out as "".
    messages.push_back(plain ? piece : WholeEntryMessage(piece + "\r"));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"between", "[deviceLog] (content)", "last", ""}));
}

TEST(InitStdErrFile, RedirectsStandardError) {
  k7test::TempDir dir;
  std::string path = dir.Path("stderr.txt");
#ifdef _WIN32
  // In this process, its own standard error put back afterwards.
  const int saved = ::_dup(2);
  // Windows keeps a standard error handle beside the C runtime's descriptor 2, so both are saved
  // and restored.
  HANDLE savedHandle = ::GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_FALSE(InitStdErrFile(path));
  std::fprintf(stderr, "written to stderr\n");
  std::fflush(stderr);
  WriteStderrFile("Failed to open log at 'x'");
  ::_dup2(saved, 2);
  ::_close(saved);
  ::SetStdHandle(STD_ERROR_HANDLE, savedHandle);
#else
  // The redirection happens in a child process, which leaves the test runner's own standard error
  // alone. The child leaves through _exit, so it neither flushes output buffers copied from the
  // parent nor runs its exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (InitStdErrFile(path)) ::_exit(1);
    std::fprintf(stderr, "written to stderr\n");
    std::fflush(stderr);
    WriteStderrFile("Failed to open log at 'x'");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An ASSERT in the child would not reach the runner, so the child reports through its exit
  // status.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
#endif
  std::string content = ReadAll(path);
  EXPECT_EQ(content.rfind("\n\nInit at ", 0), 0u) << content;
  // Text printed by the program keeps its bare line feed, while WriteStderrFile ends its line with
  // CR LF.
  EXPECT_NE(content.find("\n\r\nwritten to stderr\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Failed to open log at 'x'\r\n"), std::string::npos);
  EXPECT_TRUE(InitStdErrFile(dir.Path("no/such/folder/stderr.txt")));
}

}  // namespace
}  // namespace k7::logger
