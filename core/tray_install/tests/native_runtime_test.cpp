/*
 * Tests the check that a host can run the native tray: the executable must be an ELF file, the
 * required libraries must be in the ldconfig cache, and ldd must resolve what the executable links
 * to. The fixture puts shell scripts in place of ldconfig and ldd so that a case can choose their
 * output, and the tests compare the text collected in a TrayReport. One test runs the real tools,
 * and the last one covers the install hint per distribution.
 */
#include "core/tray_install/native_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/base/process/env_vars.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class NativeRuntime : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Values from the caller's environment would change the outcome of the check or the wording of
    // the hint, so they are cleared first.
    for (const char* name : {"QM_TRAY_NATIVE_RUNTIME_OK", "QM_TRAY_REQUIRED_LIBRARIES", "QM_TRAY_LDCONFIG",
                             "QM_TRAY_TEST_LDD_MISSING", "QM_TRAY_DEBIAN_GTK_PACKAGE", "QM_TRAY_DISTRO_ID",
                             "QM_TRAY_OS_RELEASE_FILE", "QM_TRAY_OS_RELEASE_PATH", "QM_QUIET"})
      sandbox.set_env(name, std::nullopt);
    // Saved before a test changes PATH. fake_ldd builds on this value, so calling it in a loop
    // does not stack its directory in front again and again.
    m_path = env_var("PATH").value_or("/usr/bin:/bin");
    // The staged executable: a real ELF file.
    std::filesystem::create_directories(sandbox.path("stage"));
    std::filesystem::copy_file("/bin/true", sandbox.path("stage/quillmesh-tray").c_str(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // A second call with the same name overwrites the script, which lets a table of cases change the
  // fake tools from one case to the next.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = sandbox.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A fake ldconfig whose cache lists `libraries`, recording each run.
  void fake_ldconfig(const std::string& libraries) {
    // Each run leaves a line in ldconfig.runs, so a test can tell whether the tool was called. The
    // library lines below end in a carriage return, which the parser has to cope with.
    std::string body = "echo run >> '" + sandbox.path("ldconfig.runs") + "'\necho '3 libs found in cache'\n";
    for (const auto& lib : {std::string("libwebkit2gtk-4.1.so.0"), std::string("libgtk-3.so.0"),
                            std::string("libayatana-appindicator3.so.1")})
      if (libraries.find(lib) != std::string::npos)
        body += "printf '\\t" + lib + " (libc6,x86-64) => /usr/lib/" + lib + "\\r\\n'\n";
    sandbox.set_env("QM_TRAY_LDCONFIG", script("ldconfig", body));
  }

  // A fake ldd printing `output` and exiting with `status`, first on PATH.
  void fake_ldd(const std::string& output, int status = 0) {
    // The text becomes the format string of the shell's printf inside single quotes, so it must
    // contain no percent sign and no single quote.
    script("ldd", "printf '" + output + "'\nexit " + std::to_string(status) + "\n");
    sandbox.set_env("PATH", sandbox.path("bin") + ":" + m_path);
  }

  // The family is fixed to Rpm, which is what makes kHint the expected advice in these tests. An
  // empty executable stands for the staged ELF file.
  bool check(TrayReport& report, const std::string& executable = "") {
    return check_native_runtime_libraries(
        DistroFamily::Rpm, executable.empty() ? sandbox.path("stage/quillmesh-tray") : executable, report);
  }

  std::string m_path;
};

const std::string kAll = "libwebkit2gtk-4.1.so.0 libgtk-3.so.0 libayatana-appindicator3.so.1";
const std::string kHint =
    "install them with: sudo dnf install rpm cpio webkit2gtk4.1 gtk3 libayatana-appindicator-gtk3\n";

TEST_F(NativeRuntime, ReportsWhatTheCacheAndLddMiss) {
  struct Case {
    const char* what;
    std::string cache;
    std::string ldd_output;
    int ldd_status;
    std::string expected_missing;  // empty: the check passes
  };
  // Misses from the cache come first, in the order of the required list, followed by those that
  // only ldd finds. In the third case both miss gtk, yet it is named once, and libsoup, which is
  // not on the required list, comes last.
  const Case cases[] = {
      {"all present", kAll, "\tlibc.so.6 => /lib/libc.so.6 (0x1)\n", 0, ""},
      {"cache misses gtk", "libwebkit2gtk-4.1.so.0 libayatana-appindicator3.so.1", "\tlibc.so.6 => /lib/x (0x1)\n", 0,
       "libgtk-3.so.0"},
      {"ldd finds more, duplicates merged", "libwebkit2gtk-4.1.so.0",
       "\tlibgtk-3.so.0 => not found\n\tlibsoup-3.0.so.0 => not found\n", 0,
       "libgtk-3.so.0 libayatana-appindicator3.so.1 libsoup-3.0.so.0"},
      {"ldd fails", kAll, "", 1, "ELF dependency inspector (ldd)"},
      {"ldd prints nothing", kAll, "", 0, "ELF dependency inspector (ldd)"},
  };
  for (const auto& c : cases) {
    fake_ldconfig(c.cache);
    // An ldd that fails or prints nothing has proved nothing. The check then names the inspector
    // itself as missing instead of passing on the strength of a full cache.
    fake_ldd(c.ldd_output, c.ldd_status);
    TrayReport report;
    const bool ok = check(report);
    EXPECT_EQ(ok, c.expected_missing.empty()) << c.what;
    if (c.expected_missing.empty()) {
      EXPECT_EQ(report.err, "") << c.what;
    } else {
      EXPECT_EQ(report.err, "error: native tray host runtime prerequisites are missing: " + c.expected_missing + "\n" +
                                "error: " + kHint)
          << c.what;
    }
  }
}

TEST_F(NativeRuntime, RefusesANonElfExecutableFirst) {
  fake_ldconfig("");  // every library missing as well
  fake_ldd("");
  TrayReport report;
  EXPECT_FALSE(check(report, script("tray.sh", "exit 0\n")));
  // The exact comparison shows that the check stops here: no library is named although the fake
  // cache lists none, but the hint is still given.
  EXPECT_EQ(report.err,
            "error: the native tray package's executable is not an ELF binary \xE2\x80\x94 refusing to install it.\n"
            "error: " +
                kHint);
  // A file that does not exist gets the same message as one of the wrong format.
  TrayReport missing;
  EXPECT_FALSE(check(missing, sandbox.path("stage/absent")));
  EXPECT_NE(missing.err.find("not an ELF binary"), std::string::npos);
}

TEST_F(NativeRuntime, OverridesAndSkippedProbes) {
  // The pass switch answers at once, even for a script.
  sandbox.set_env("QM_TRAY_NATIVE_RUNTIME_OK", "1");
  TrayReport passed;
  EXPECT_TRUE(check(passed, "/nonexistent"));
  sandbox.set_env("QM_TRAY_NATIVE_RUNTIME_OK", std::nullopt);

  // A blank required list never asks ldconfig, but ldd still runs.
  fake_ldconfig("");
  fake_ldd("\tlibx.so.1 => not found\n");
  sandbox.set_env("QM_TRAY_REQUIRED_LIBRARIES", "   ");
  TrayReport blank;
  EXPECT_FALSE(check(blank));
  // The fake creates this log on its first run, so its absence proves that ldconfig was not
  // started.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("ldconfig.runs")));
  // The line feed straight after the name shows that nothing else is reported as missing.
  EXPECT_NE(blank.err.find("missing: libx.so.1\n"), std::string::npos) << blank.err;

  // An empty ldconfig setting skips the lookup; QM_TRAY_TEST_LDD_MISSING stands in for ldd.
  sandbox.set_env("QM_TRAY_REQUIRED_LIBRARIES", std::nullopt);
  sandbox.set_env("QM_TRAY_LDCONFIG", "");
  // The surplus blanks must not produce empty names: exactly liba.so and libb.so are reported.
  sandbox.set_env("QM_TRAY_TEST_LDD_MISSING", " liba.so  libb.so ");
  TrayReport faked;
  EXPECT_FALSE(check(faked));
  EXPECT_NE(faked.err.find("missing: liba.so libb.so\n"), std::string::npos) << faked.err;

  // No ldd on PATH: the inspector is named after the cache's misses.
  sandbox.set_env("QM_TRAY_TEST_LDD_MISSING", std::nullopt);
  // Only gtk is cached, so webkit and appindicator are the misses that precede the inspector. The
  // fake ldconfig is configured by its full path and therefore still runs with an empty directory
  // as PATH.
  fake_ldconfig("libgtk-3.so.0");
  std::filesystem::create_directories(sandbox.path("empty"));
  sandbox.set_env("PATH", sandbox.path("empty"));
  TrayReport no_ldd;
  EXPECT_FALSE(check(no_ldd));
  EXPECT_NE(no_ldd.err.find("missing: libwebkit2gtk-4.1.so.0 libayatana-appindicator3.so.1 ELF dependency inspector "
                            "(ldd)\n"),
            std::string::npos)
      << no_ldd.err;
}

TEST_F(NativeRuntime, RealLdconfigAndLddOnARealProgram) {
  // Needs a glibc host whose ldconfig cache lists libc.so.6 and whose PATH has ldd.
  sandbox.set_env("QM_TRAY_REQUIRED_LIBRARIES", "libc.so.6");
  TrayReport report;
  EXPECT_TRUE(check(report, "/bin/sh")) << report.err;
  sandbox.set_env("QM_TRAY_REQUIRED_LIBRARIES", "libquillmesh-absent.so.9");
  TrayReport absent;
  EXPECT_FALSE(check(absent, "/bin/sh"));
  EXPECT_NE(absent.err.find("missing: libquillmesh-absent.so.9\n"), std::string::npos) << absent.err;
}

TEST_F(NativeRuntime, DependencyHintPerFamilyAndRelease) {
  struct Case {
    std::string os_release;
    std::string expected_gtk;
  };
  // The t64 package name is expected for Ubuntu 24.04 and Debian 13, the plain one for the earlier
  // releases listed. Without a VERSION_ID the Debian codename decides, and a leading plus sign
  // does not stop +20.10 from counting as an older release.
  const Case cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "libgtk-3-0"},
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "libgtk-3-0t64"},
      {"ID=debian\nVERSION_ID=\"12\"\n", "libgtk-3-0"},
      {"ID=debian\nVERSION_ID=\"13\"\n", "libgtk-3-0t64"},
      {"ID=debian\nVERSION_CODENAME=bookworm\n", "libgtk-3-0"},
      {"ID=debian\nVERSION_CODENAME=trixie\n", "libgtk-3-0t64"},
      {"ID=linuxmint\nVERSION_ID=\"21.3\"\nUBUNTU_CODENAME=jammy\n", "libgtk-3-0"},
      // A substituted VERSION_CODENAME is compared with the Debian list only.
      {"ID=ubuntu\nVERSION_ID=\"noble-ish\"\nVERSION_CODENAME=jammy\n", "libgtk-3-0t64"},
      {"ID=ubuntu\nVERSION_ID=\"+20.10\"\n", "libgtk-3-0"},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_TRAY_OS_RELEASE_CONTENT", c.os_release);
    EXPECT_EQ(native_dependency_hint(DistroFamily::Deb),
              "sudo apt install dpkg libwebkit2gtk-4.1-0 " + c.expected_gtk + " libayatana-appindicator3-1")
        << c.os_release;
  }
  // The setting wins over the release: the content from the last loop step is still in place and
  // would give libgtk-3-0.
  sandbox.set_env("QM_TRAY_DEBIAN_GTK_PACKAGE", "libgtk-custom");
  EXPECT_EQ(native_dependency_hint(DistroFamily::Deb),
            "sudo apt install dpkg libwebkit2gtk-4.1-0 libgtk-custom libayatana-appindicator3-1");
  EXPECT_EQ(native_dependency_hint(DistroFamily::Unknown),
            "sudo <package-manager> install the tray extractor and host WebKitGTK/GTK runtime libraries");
}

}  // namespace
}  // namespace qm
