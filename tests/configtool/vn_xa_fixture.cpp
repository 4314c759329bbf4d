/*
 * Gives each test a private home directory, starts vn_xa there as a child process and hands back
 * what it wrote. SetUp() has to run first, because the paths used by the other methods are built
 * from dir_ and home_. run() puts the input in a file, forks, and lets the child redirect its
 * streams to files, take on the limits asked for and exec the program; the parent waits and then
 * reads those files. Nothing goes through pipes, so long output cannot block either side.
 */
#include "vn_xa_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vnxa_test {

const char* const kMainStream =
    "[instance:P02]\n"
    "[section:SAPSETTINGS]\n"
    "sap_clientno=800\n"
    "sap_hostname=host1\n"
    "sap_systemno=00\n"
    "sap_userid=USER1\n"
    "sap_password=Secret1\n"
    "sap_language=EN\n";

void VnXaTest::SetUp() {
  // An empty path would turn home_ into /home/ and aim the calls below at the real system.
  ASSERT_FALSE(scratch_.path().empty());
  dir_ = scratch_.path();
  home_ = dir_ + "/home/";
  // Readable by everybody, for the runs under another user.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(configDir().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home_ + "bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(QVN_TEST_VARNELLCONFIG, (home_ + "bin/VarnellConfig").c_str()), 0);
}

void VnXaTest::TearDown() {
  // A test may have closed it; the scratch directory is removed with it.
  chmod(configDir().c_str(), 0755);
}

std::string VnXaTest::expand(std::string text) const {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{config}", configDir()},
                                    std::pair<std::string, std::string>{"{home}", home_}}) {
    // The search goes on behind the inserted text, so a value is not expanded again. Both values
    // end in a slash: {config}vn_P01.dply is written without one in between.
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string VnXaTest::readFile(const std::string& path) { return fileText(path); }

void VnXaTest::writeFile(const std::string& path, const std::string& text, int mode) {
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // chmod(). The mode is set there because the umask trims a new file's mode and an existing file
  // keeps its own.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

int VnXaTest::fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type: a regular file's 0100600 becomes 0600.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> VnXaTest::configEntries() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(configDir().c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool VnXaTest::nobodyCanEnterScratch() const {
  // Every directory from the root down to the scratch directory must let
  // others search it.
  for (std::filesystem::path p = dir_; p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

std::string VnXaTest::nobodysProgram() {
  const std::string copy = dir_ + "/vn_xa";
  std::error_code error;
  // A copy made by an earlier run in the same test is kept and used again.
  std::filesystem::copy_file(QVN_TEST_VN_XA, copy,
                             std::filesystem::copy_options::skip_existing, error);
  EXPECT_FALSE(error) << "copying " << QVN_TEST_VN_XA << ": " << error.message();
  chmod(copy.c_str(), 0755);
  return copy;
}

Result VnXaTest::run(const std::vector<std::string>& args, const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // Inherited settings would make the result depend on who runs the tests; rfind at position 0
    // is a test for the prefix.
    if (name == "VARNELLHOME" || name == "PL_MXSLIST" || name.rfind("QVN_", 0) == 0) continue;
    env[name] = entry.substr(eq + 1);
  }
  env["VARNELLHOME"] = home_;
  env["PL_MXSLIST"] = "ip.pipe:mxs1;ip:mxs2";
  env["QVN_FW_TRACEFILE"] = dir_ + "/trace";
  env["QVN_VARNELLCONFIG_RECORD"] = dir_ + "/record";
  // Comes after the defaults so that a test can replace or remove them.
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once envText is complete, as a growing vector would move its strings.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool dropUser = options.asNobody && geteuid() == 0;
  // The dropped user may not reach the build tree (a checkout under a private
  // home): it runs a copy of the program in the scratch directory.
  std::vector<std::string> argText{dropUser ? nobodysProgram() : std::string(QVN_TEST_VN_XA)};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
  writeFile(in, options.input);
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit() keeps the child from running the test program's exit handlers; the codes 120 to 123
    // and 127 tell which step failed.
    if (i < 0 || o < 0 || e < 0) _exit(120);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(123);
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: writes fail with EFBIG
      const rlimit lim{static_cast<rlim_t>(options.fileSizeLimit),
                       static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(121);
    }
    // Groups go first, since a process that has given up root may not change them. The output
    // files are already open by now, so the new user needs no right to create them.
    if (dropUser && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(122);
    // A run that never ends (a read that waits for ever) is ended by the
    // alarm, which outlives execve: the test fails instead of hanging.
    alarm(120);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  // A child ended by a signal, such as the alarm, leaves the code at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

}  // namespace vnxa_test
