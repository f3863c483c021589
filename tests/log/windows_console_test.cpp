// What only Windows has: the console's code page, which the logger sets to UTF-8, and the Event Log
// types the severities are filed under. Cross-built and run under Wine (scripts/test-windows).

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include "log/event_log.h"
#include "log/logger.h"

namespace vdiskd::log {
namespace {

// The log is UTF-8 (paths, names); a console in its legacy code page would show it as mojibake.
TEST(WindowsConsole, TheLoggerSwitchesTheConsoleToUtf8) {
  // Under ctest the suite may have no console of its own; Wine gives one without a window.
  if (::GetConsoleOutputCP() == 0) {
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  }
  // Wine's console without a window keeps no code page (ERROR_INVALID_HANDLE): a Windows host's
  // console does.
  if (!::SetConsoleOutputCP(437)) GTEST_SKIP() << "this console takes no code page (error " << ::GetLastError() << ")";
  init_logger(LogLevel::off);
  EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
}

TEST(WindowsEventLog, SeveritiesAreFiledAsErrorWarningOrInformation) {
  struct Case {
    Severity severity;
    WORD type;
  };
  for (const Case& c : {Case{Severity::error, EVENTLOG_ERROR_TYPE}, Case{Severity::warning, EVENTLOG_WARNING_TYPE},
                        Case{Severity::info, EVENTLOG_INFORMATION_TYPE}, Case{Severity::debug, EVENTLOG_INFORMATION_TYPE},
                        Case{Severity::trace, EVENTLOG_INFORMATION_TYPE}})
    EXPECT_EQ(event_type(c.severity), c.type) << static_cast<int>(c.severity);
}

// ReportEvent drops a string longer than 31,839 characters: a long line is cut to that, marked,
// never in the middle of a surrogate pair.
TEST(WindowsEventLog, LongLinesAreCutToTheLimitWithAMark) {
  EXPECT_EQ(event_text("\nshort\n"), L"short");
  const std::wstring mark = event_cut_mark;
  const std::wstring exact = event_text(std::string(event_string_limit, 'a'));
  EXPECT_EQ(exact, std::wstring(event_string_limit, L'a'));
  const std::wstring cut = event_text(std::string(event_string_limit + 1, 'a'));
  EXPECT_EQ(cut.size(), event_string_limit);
  EXPECT_TRUE(cut.ends_with(mark));
  // A 4-byte character (two units) that would straddle the cut goes whole.
  const std::size_t keep = event_string_limit - mark.size();
  const std::wstring pair = event_text(std::string(keep - 1, 'a') + "\xF0\x9F\x98\x80" + std::string(mark.size() + 10, 'b'));
  EXPECT_EQ(pair, std::wstring(keep - 1, L'a') + mark);
}

}  // namespace
}  // namespace vdiskd::log

#endif
