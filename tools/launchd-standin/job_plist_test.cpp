/*
 * Checks the job parser on the real embedded list, on a complete hand-written list and on a row of
 * broken ones. The embedded list's path comes from the build as WM_LAUNCHD_PLIST.
 */
#include "tools/launchd-standin/job_plist.h"

#include <gtest/gtest.h>

namespace wm::launchd {
namespace {

TEST(JobPlistTest, ReadsTheEmbeddedJobAndRefusesBadOnes) {
  // The embedded list carries placeholders instead of a program path, so it is refused as is.
  auto embedded = read_job_file(WM_LAUNCHD_PLIST);
  ASSERT_FALSE(embedded);
  EXPECT_NE(embedded.error().message().find("absolute program path"), std::string::npos);

  // Covers an argument with a space, which must stay one argument, a service switched off with
  // false, an &amp; that must come back as a plain &, and an unknown key of another type, which
  // must be passed over.
  auto job = parse_job(R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>Label</key><string>com.halvorzarn.ozta.helper</string>
    <key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/x</string><string>a b</string></array>
    <key>MachServices</key><dict><key>one</key><true/><key>off</key><false/></dict>
    <key>StandardOutPath</key><string>/var/log/Wendmere Client/OZTA/OztaHelperOutLog.txt</string>
    <key>StandardErrorPath</key><string>/var/log/e &amp; f.txt</string>
    <key>Other</key><integer>3</integer>
  </dict></plist>)");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->label, "com.halvorzarn.ozta.helper");
  EXPECT_EQ(job->program_arguments,
            (std::vector<std::string>{"/Library/PrivilegedHelperTools/x", "a b"}));
  EXPECT_EQ(job->mach_services, std::vector<std::string>{"one"});
  EXPECT_EQ(job->standard_out_path, "/var/log/Wendmere Client/OZTA/OztaHelperOutLog.txt");
  EXPECT_EQ(job->standard_error_path, "/var/log/e & f.txt");

  // In order: no text, no dictionary, an array in its place, a wrong root, no program, and a
  // program path that is relative.
  for (const char* bad :
       {"", "<plist/>", "<plist><array/></plist>", "<dict><key>Label</key></dict>",
        "<plist><dict><key>Label</key><string>x</string></dict></plist>",
        "<plist><dict><key>Label</key><string>x</string><key>Program</key>"
        "<string>relative</string></dict></plist>"}) {
    EXPECT_FALSE(parse_job(bad)) << bad;
  }
}

}  // namespace
}  // namespace wm::launchd
