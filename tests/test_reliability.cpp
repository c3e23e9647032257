/* The second round of attacks, through the built program: streams and
 * signals, every allocation of a run failing in turn, endless and hostile
 * parameter files, the output's identity (mode, links, a directory that
 * takes no new file), and searches that cannot discriminate.  Each either
 * succeeds with the complete result or ends with its one message and
 * status 1 (or by its signal) with an earlier "eps_r.out" byte for byte and
 * no temporary file. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kOld = "earlier result\n";

/* 1111 candidates: enough blocks for the helper threads to start. */
const std::string kRun =
    "d 0.01\nspread 0\nord 3\neps_real 2 4 101 0\neps_imag 0.01 0.1 11 1\n"
    "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\nthreads 2\nlog 1\n";

/* The transmission of kRun's slab for eps 3 - j 0.0398 (a grid value), so
 * that the fit describes its data and a run's only messages are the ones a
 * test looks for. */
std::string data11() {
  return
      "8.939870596e-01 -3.912553489e-01\n"
      "8.738718629e-01 -4.247903526e-01\n"
      "8.524711728e-01 -4.569559395e-01\n"
      "8.299099803e-01 -4.877094626e-01\n"
      "8.063119650e-01 -5.170220137e-01\n"
      "7.817981839e-01 -5.448776484e-01\n"
      "7.564855218e-01 -5.712724328e-01\n"
      "7.304849625e-01 -5.962134600e-01\n"
      "7.039017081e-01 -6.197168827e-01\n"
      "6.768333316e-01 -6.418076754e-01\n"
      "6.493700147e-01 -6.625179648e-01\n";
}

struct Outcome {
  int status = -1; /* exit status, -1 when ended by a signal */
  int signal = 0;  /* the signal that ended it */
  std::string err;
};

/* How the child's standard error is set up. */
enum class ErrTo { file, broken_pipe, closed };

/* Runs argv (argv[0] is the program's path) in dir with extra environment
 * entries ("NAME=value"). */
Outcome spawn(const std::string& dir, const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {}, ErrTo err_to = ErrTo::file) {
  TempDir io;
  const std::string err_path = io.file("err");
  int pipe_fd[2] = {-1, -1};
  if (err_to == ErrTo::broken_pipe) {
    if (pipe(pipe_fd) != 0) abort();
    close(pipe_fd[0]); /* the reader has gone before the first message */
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    const int err = err_to == ErrTo::file ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                          : pipe_fd[1];
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (err_to == ErrTo::closed)
      close(2);
    else
      dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  if (pipe_fd[1] >= 0) close(pipe_fd[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  Outcome o;
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  o.err = read_file(err_path);
  return o;
}

/* The names in dir, "a b c". */
std::string listing(const std::string& dir) {
  const RunResult ls = run_program(dir, {"-c", "ls -A | tr '\\n' ' '"}, "/bin/sh");
  return ls.out;
}

/* The environment of a program traced by strace: LeakSanitizer cannot work
 * under ptrace, so a sanitizer build checks leaks everywhere but there. */
std::vector<std::string> traced_env() {
#if defined(SLABFIT_SANITIZED)
  return {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
#else
  return {};
#endif
}

bool have_program(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

/* What the run writes when nothing goes wrong. */
std::string reference_result(const std::string& parms) {
  TempDir dir;
  write_file(dir.file("p"), parms);
  write_file(dir.file("s"), data11());
  const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
  EXPECT_EQ(o.status, 0) << o.err;
  return read_file(dir.file("eps_r.out"));
}

/* ---------------------------------------------------- streams and signals */

/* A log reader that has gone, or no standard error at all (2>&-): the run
 * completes, and no file it opens takes the log's place. */
TEST(Reliability, LogReaderThatHasGoneKeepsTheResult) {
  const struct {
    const char* mode;
    ErrTo err_to;
  } cases[] = {{"gpu 0\n", ErrTo::broken_pipe}, {"gpu 1\n", ErrTo::broken_pipe},
               {"gpu 0\n", ErrTo::closed},      {"gpu 1\n", ErrTo::closed}};
  for (const auto& c : cases) {
    const char* mode = c.mode;
    const std::string parms = kRun + "log 3\n" + mode;
    TempDir dir;
    write_file(dir.file("p"), parms);
    write_file(dir.file("s"), data11());
    write_file(dir.file("eps_r.out"), kOld);
    const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"}, {}, c.err_to);
    EXPECT_EQ(o.signal, 0) << mode;
    EXPECT_EQ(o.status, 0) << mode;
    EXPECT_EQ(read_file(dir.file("eps_r.out")), reference_result(parms)) << mode;
    EXPECT_EQ(listing(dir.path()), "eps_r.out p s ");
  }
}

/* A signal delivered at the result's fsync, the moment the temporary file
 * is complete but not yet in place (strace injects it there). */
TEST(Reliability, SignalAtTheSyncRemovesTheTemporaryFile) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    for (const char* mode : {"gpu 0\n", "gpu 1\n"}) {
      TempDir dir;
      write_file(dir.file("p"), kRun + mode);
      write_file(dir.file("s"), data11());
      write_file(dir.file("eps_r.out"), kOld);
      const Outcome o = spawn(dir.path(), {"strace", "-f", "-o", "/dev/null", "-e",
                                           std::string("inject=fsync:signal=") + c.name, SLABFIT_BIN,
                                           "p", "s"},
                            traced_env());
      /* strace ends as its tracee did: by the same signal, status 128 + n. */
      EXPECT_EQ(o.signal, c.sig) << c.name << " " << mode << o.err;
      EXPECT_EQ(read_file(dir.file("eps_r.out")), kOld) << c.name;
      EXPECT_EQ(listing(dir.path()), "eps_r.out p s ") << c.name;
    }
  }
}

/* A signal that was ignored when the run started (nohup) stays ignored:
 * the run completes. */
TEST(Reliability, IgnoredHangupStaysIgnored) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  TempDir dir;
  write_file(dir.file("p"), kRun);
  write_file(dir.file("s"), data11());
  const std::string cmd = std::string("trap '' HUP; exec strace -f -o /dev/null -e inject=fsync:signal=SIGHUP '") +
                          SLABFIT_BIN + "' p s";
  const Outcome o = spawn(dir.path(), {"/bin/sh", "-c", cmd}, traced_env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")), reference_result(kRun));
}

/* A file-size limit: the program itself ignores SIGXFSZ, so the write
 * fails with its message.  The limit (two blocks) lets the log through and
 * stops the result (200 lines). */
TEST(Reliability, FileSizeLimitFailsTheWriteWithItsMessage) {
  TempDir dir;
  write_file(dir.file("p"),
             "d 0.01\nspread 0\nord 1\neps_real 2 4 2 0\neps_imag 0.01 0.1 2 1\n"
             "f 1e9 2e9 401\nband 1e9 2e9 200 0\niter 1\n");
  std::string data;
  for (int i = 0; i < 401; i++) data += "0.5 -0.5\n";
  write_file(dir.file("s"), data);
  write_file(dir.file("eps_r.out"), kOld);
  for (const char* limit : {"0", "2"}) {
    const Outcome o =
        spawn(dir.path(), {"/bin/sh", "-c", std::string("ulimit -f ") + limit + "; exec '" + SLABFIT_BIN + "' p s"});
    EXPECT_EQ(o.signal, 0) << limit;
    EXPECT_EQ(o.status, 1) << limit;
    if (std::string(limit) != "0") EXPECT_EQ(o.err, "Unable to write eps output file 'eps_r.out'.\n");
    EXPECT_EQ(read_file(dir.file("eps_r.out")), kOld);
    EXPECT_EQ(listing(dir.path()), "eps_r.out p s ");
  }
}

/* ------------------------------------------------------- out of memory */

/* Every allocation of a small run fails in turn (a preloaded allocator
 * fails the N-th): each run either ends with exactly one message and
 * status 1, the earlier result intact and no temporary file, or (where the
 * failure is absorbed: a buffer the C library can do without, a helper
 * thread the system would not start) completes with the same result.  The
 * program in CPU and GPU mode, and the library's run with every result
 * kept (its containers). */
TEST(Reliability, EveryAllocationFailsInTurn) {
#if defined(SLABFIT_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocator cannot be replaced by a preloaded one";
#else
  const struct {
    const char* what;
    std::string program;
    const char* mode;
  } runs[] = {
      {"CPU mode", SLABFIT_BIN, "gpu 0\n"},
      {"GPU mode", SLABFIT_BIN, "gpu 1\n"},
      {"library, results kept", SLABFIT_API_CLIENT, "gpu 0\n"},
  };
  for (const auto& run : runs) {
    const std::string parms = kRun + run.mode;
    const std::string good = reference_result(parms);
    TempDir dir;
    write_file(dir.file("p"), parms);
    write_file(dir.file("s"), data11());
    const std::string preload = std::string("LD_PRELOAD=") + SLABFIT_FAIL_ALLOC_LIB;
    const Outcome counted = spawn(dir.path(), {run.program, "p", "s"},
                                  {preload, "SLABFIT_ALLOC_COUNT=" + dir.file("count")});
    ASSERT_EQ(counted.status, 0) << run.what << counted.err;
    ASSERT_EQ(read_file(dir.file("eps_r.out")), good) << run.what;
    const long total = atol(read_file(dir.file("count")).c_str());
    ASSERT_GT(total, 5);
    unlink(dir.file("count").c_str());
    int refused = 0;
    for (long n = 1; n <= total + 1; n++) {
      write_file(dir.file("eps_r.out"), kOld);
      const Outcome o = spawn(dir.path(), {run.program, "p", "s"},
                              {preload, "SLABFIT_FAIL_ALLOC=" + std::to_string(n)});
      const std::string at = std::string(run.what) + ", allocation " + std::to_string(n) + ": " + o.err;
      ASSERT_EQ(o.signal, 0) << at;
      ASSERT_TRUE(o.status == 0 || o.status == 1) << at;
      if (o.status == 1) {
        refused++;
        /* One message line, which a failed open follows with its reason. */
        const size_t end = o.err.find('\n');
        const bool reason = end + 1 < o.err.size() && o.err.compare(end + 1, 8, "Reason: ") == 0;
        EXPECT_EQ(o.err.find('\n', reason ? end + 1 : end), o.err.size() - 1) << at;
        EXPECT_EQ(read_file(dir.file("eps_r.out")), kOld) << at;
      } else {
        EXPECT_EQ(o.err, "") << at;
        EXPECT_EQ(read_file(dir.file("eps_r.out")), good) << at;
      }
      EXPECT_EQ(listing(dir.path()), "eps_r.out p s ") << at;
    }
    EXPECT_GT(refused, 8) << run.what;
  }
#endif
}

/* ------------------------------------------------------ parameter files */

TEST(Reliability, ParameterFilesThatAreTooLongOrHostile) {
  TempDir dir;
  write_file(dir.file("s"), data11());
  const std::string comments_1mib = [] {
    std::string s;
    while (s.size() + 64 <= (1u << 20)) s += "# " + std::string(61, 'c') + "\n";
    return s;
  }();
  const std::string at_limit = kRun + comments_1mib.substr(0, (1u << 20) - kRun.size());
  ASSERT_EQ(at_limit.size(), 1u << 20);
  write_file(dir.file("at_limit"), at_limit);
  write_file(dir.file("over"), at_limit + "\n");
  write_file(dir.file("escapes"), kRun + "log 2\n\x1b[31mred\x07\tx\x7f caf\xc3\xa9\r\n");
  struct {
    std::string parm;
    int status;
    std::string err;
  } cases[] = {
      {"at_limit", 0, ""},
      {"over", 1, "Parameter file 'over' is too long.\n"},
      {"/dev/zero", 1, "Parameter file '/dev/zero' is too long.\n"},
      {"/dev/urandom", 1, "Parameter file '/dev/urandom' is too long.\n"},
      /* Control bytes and DEL as \xHH; tab, CR, LF and UTF-8 as they are. */
      {"escapes", 0,
       "Warning: Unrecognized parameter line in 'escapes':\n\\x1B[31mred\\x07\tx\\x7F caf\xc3\xa9\r\n\n"},
  };
  for (const auto& c : cases) {
    write_file(dir.file("eps_r.out"), kOld);
    const Outcome o = spawn(dir.path(), {SLABFIT_BIN, c.parm, "s"});
    EXPECT_EQ(o.status, c.status) << c.parm << "\n" << o.err.substr(0, 300);
    EXPECT_EQ(o.err, c.err) << c.parm;
    if (c.status != 0) EXPECT_EQ(read_file(dir.file("eps_r.out")), kOld) << c.parm;
  }
}

/* ------------------------------------------------ the output's identity */

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(Reliability, OutputKeepsItsIdentity) {
  const std::string good = reference_result(kRun);
  {
    SCOPED_TRACE("permission bits of an earlier file are kept");
    TempDir dir;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    for (mode_t m : {0600, 0640, 0604}) {
      write_file(dir.file("eps_r.out"), kOld);
      ASSERT_EQ(chmod(dir.file("eps_r.out").c_str(), m), 0);
      EXPECT_EQ(spawn(dir.path(), {SLABFIT_BIN, "p", "s"}).status, 0);
      EXPECT_EQ(mode_of(dir.file("eps_r.out")), m);
      EXPECT_EQ(read_file(dir.file("eps_r.out")), good);
    }
  }
  {
    SCOPED_TRACE("a new file is 0666 less the umask");
    TempDir dir;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    const Outcome o = spawn(dir.path(), {"/bin/sh", "-c", std::string("umask 027; exec '") + SLABFIT_BIN + "' p s"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(mode_of(dir.file("eps_r.out")), 0640u);
  }
  {
    SCOPED_TRACE("a chain of links: the last target is replaced, the links stay");
    TempDir dir, elsewhere;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    ASSERT_EQ(mkdir(elsewhere.file("sub").c_str(), 0755), 0);
    write_file(elsewhere.file("sub/real.out"), kOld);
    ASSERT_EQ(chmod(elsewhere.file("sub/real.out").c_str(), 0600), 0);
    ASSERT_EQ(symlink("sub/real.out", elsewhere.file("hop").c_str()), 0); /* relative to its directory */
    ASSERT_EQ(symlink(elsewhere.file("hop").c_str(), dir.file("eps_r.out").c_str()), 0);
    const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(is_link(dir.file("eps_r.out")));
    EXPECT_TRUE(is_link(elsewhere.file("hop")));
    EXPECT_EQ(read_file(elsewhere.file("sub/real.out")), good);
    EXPECT_EQ(mode_of(elsewhere.file("sub/real.out")), 0600u);
    EXPECT_EQ(listing(elsewhere.file("sub")), "real.out ");
    EXPECT_EQ(listing(dir.path()), "eps_r.out p s ");
  }
  {
    SCOPED_TRACE("a dangling link: its target is created");
    TempDir dir;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    ASSERT_EQ(symlink("result.txt", dir.file("eps_r.out").c_str()), 0);
    EXPECT_EQ(spawn(dir.path(), {SLABFIT_BIN, "p", "s"}).status, 0);
    EXPECT_TRUE(is_link(dir.file("eps_r.out")));
    EXPECT_EQ(read_file(dir.file("result.txt")), good);
  }
  {
    SCOPED_TRACE("a link to a pipe: the result goes into the pipe, which stays a pipe");
    TempDir dir;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("pipe", dir.file("eps_r.out").c_str()), 0);
    {
      const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
      EXPECT_EQ(o.status, 1); /* no reader: refused at once, not blocked */
      EXPECT_EQ(o.err, "Unable to open eps output file 'eps_r.out'.\n");
    }
    const int reader = open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
    EXPECT_EQ(o.status, 0) << o.err;
    char buf[4096];
    const ssize_t n = read(reader, buf, sizeof(buf));
    close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), good);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(dir.path()), "eps_r.out p pipe s ");
  }
  {
    SCOPED_TRACE("a failed write through a link keeps the target");
    TempDir dir;
    write_file(dir.file("p"), kRun);
    write_file(dir.file("s"), data11());
    write_file(dir.file("target"), kOld);
    ASSERT_EQ(symlink("target", dir.file("eps_r.out").c_str()), 0);
    const Outcome o = spawn(dir.path(), {"/bin/sh", "-c", std::string("ulimit -f 0; exec '") + SLABFIT_BIN + "' p s"},
                            {}, ErrTo::broken_pipe);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(dir.file("target")), kOld);
    EXPECT_EQ(listing(dir.path()), "eps_r.out p s target ");
  }
}

/* A directory that takes no new file, with a writable "eps_r.out" in it:
 * the result is written in place.  As root (who may create files anywhere)
 * the program runs as the unprivileged user "nobody" (65534). */
TEST(Reliability, DirectoryWithoutRoomForATemporaryFile) {
  TempDir dir;
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    if (!have_program("setpriv")) GTEST_SKIP() << "as root this needs setpriv (util-linux)";
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  const std::string work = dir.file("w");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  /* The table too, in place beside it. */
  const std::string parms = kRun + "table 1\n";
  write_file(work + "/p", parms);
  write_file(work + "/s", data11());
  for (const char* name : {"/eps_r.out", "/eps_r.csv"}) {
    write_file(work + name, kOld);
    ASSERT_EQ(chmod((work + name).c_str(), 0666), 0);
  }
  ASSERT_EQ(chmod(work.c_str(), 0555), 0);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {SLABFIT_BIN, "p", "s"});
  const Outcome o = spawn(work, argv);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(work + "/eps_r.out"), reference_result(parms));
  EXPECT_EQ(read_file(work + "/eps_r.csv").rfind("frequency_hz,eps_real,", 0), 0u);
  EXPECT_EQ(listing(work), "eps_r.csv eps_r.out p s ");
  EXPECT_EQ(chmod(work.c_str(), 0755), 0);
}

/* ------------------------------------------------- the run's result set */

/* Ten nodes: "eps_r.out" (10 short lines) fits in one block of a file-size
 * limit, the table (a header and 10 long rows) does not. */
const std::string kSetRun =
    "d 0.01\nspread 0\nord 3\neps_real 2 4 101 0\neps_imag 0.01 0.1 11 1\n"
    "f 1e9 2e9 11\nband 1e9 2e9 10 0\niter 1\nlog 1\ntable 1\n";

struct ResultSet {
  std::string out, csv;
};

/* The files of one undisturbed run in dir (p and s written there). */
ResultSet read_set(const std::string& dir) {
  return {read_file(dir + "/eps_r.out"), read_file(dir + "/eps_r.csv")};
}

ResultSet reference_set(const std::string& parms) {
  TempDir dir;
  write_file(dir.file("p"), parms);
  write_file(dir.file("s"), data11());
  const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
  EXPECT_EQ(o.status, 0) << o.err;
  return read_set(dir.path());
}

/* Every file of a run is complete before the first takes its place: a
 * failure or a signal on any of them leaves the earlier eps_r.out and
 * eps_r.csv both as they were (with the one message of the file that
 * failed), and once the renames have begun the run completes them and ends
 * with status 0. */
TEST(Reliability, ResultSetIsReplacedWhole) {
  const ResultSet good = reference_set(kSetRun);
  ASSERT_LT(good.out.size(), 512u);
  ASSERT_GT(good.csv.size(), 1024u);
  const bool strace = have_program("strace");
  const std::string sh = std::string("exec '") + SLABFIT_BIN + "' p s";
  const struct {
    const char* name;
    std::string extra;  /* appended to the parameter file */
    std::string cmd;    /* through the shell; "" runs the program itself */
    bool traced;
    int status, signal;
    const char* err_end; /* the log's last line */
    bool replaced;       /* the new set is in place */
  } cases[] = {
      {"the table hits the file-size limit", "", "ulimit -f 1; " + sh, false, 1, 0,
       "Unable to write eps output file 'eps_r.csv'.\n", false},
      {"the sweep's profile cannot be created", "d_sweep 0.009 0.011 3\n", "mkdir d_sweep.csv; " + sh, false, 1, 0,
       "Unable to open eps output file 'd_sweep.csv'.\n", false},
      {"SIGINT at the table's sync", "", "exec strace -f -o /dev/null -e inject=fsync:signal=SIGINT:when=2 '" +
       std::string(SLABFIT_BIN) + "' p s", true, -1, SIGINT, "", false},
      {"SIGTERM at the first rename", "", "exec strace -f -o /dev/null -e inject=rename:signal=SIGTERM:when=1 '" +
       std::string(SLABFIT_BIN) + "' p s", true, 0, 0, "", true},
      {"SIGHUP at the last rename", "", "exec strace -f -o /dev/null -e inject=rename:signal=SIGHUP:when=2 '" +
       std::string(SLABFIT_BIN) + "' p s", true, 0, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.traced && !strace) continue;
    TempDir dir;
    write_file(dir.file("p"), kSetRun + c.extra);
    write_file(dir.file("s"), data11());
    write_file(dir.file("eps_r.out"), kOld);
    write_file(dir.file("eps_r.csv"), kOld);
    const Outcome o = spawn(dir.path(), {"/bin/sh", "-c", c.cmd}, c.traced ? traced_env() : std::vector<std::string>{});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.signal, c.signal);
    const std::string end = c.err_end;
    EXPECT_TRUE(o.err.size() >= end.size() && o.err.compare(o.err.size() - end.size(), end.size(), end) == 0)
        << o.err;
    const ResultSet now = read_set(dir.path());
    EXPECT_EQ(now.out, c.replaced ? good.out : kOld);
    EXPECT_EQ(now.csv, c.replaced ? good.csv : kOld);
    EXPECT_EQ(listing(dir.path()), c.extra.empty() ? "eps_r.csv eps_r.out p s " : "d_sweep.csv eps_r.csv eps_r.out p s ");
  }
}

/* Two runs of different thicknesses in one directory at once: the files
 * left are always one run's pair.  strace widens the moment between the
 * two renames of one run (a pause after its first rename) while the other
 * renames in that pause (a shorter pause before its first rename), which
 * mixes the pair whenever the renames of two runs can interleave. */
TEST(Reliability, RunsSharingADirectoryLeaveOnePair) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  const std::string pa = kSetRun + "d 0.01\n", pb = kSetRun + "d 0.012\n";
  const ResultSet a = reference_set(pa), b = reference_set(pb);
  ASSERT_NE(a.out, b.out);
  const std::string fit = std::string("'") + SLABFIT_BIN + "'";
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    write_file(dir.file("pa"), pa);
    write_file(dir.file("pb"), pb);
    write_file(dir.file("s"), data11());
    const char* slow = round % 2 ? "pb" : "pa";
    const char* quick = round % 2 ? "pa" : "pb";
    const std::string cmd =
        std::string("strace -f -o /dev/null -e inject=rename:delay_exit=800000:when=1 ") + fit + " " + slow +
        " s 2>/dev/null & strace -f -o /dev/null -e inject=rename:delay_enter=300000:when=1 " + fit + " " + quick +
        " s 2>/dev/null & wait";
    const Outcome o = spawn(dir.path(), {"/bin/sh", "-c", cmd}, traced_env());
    EXPECT_EQ(o.status, 0) << o.err;
    const ResultSet now = read_set(dir.path());
    const bool is_a = now.out == a.out && now.csv == a.csv, is_b = now.out == b.out && now.csv == b.csv;
    EXPECT_TRUE(is_a || is_b) << "eps_r.out of " << (now.out == a.out ? "a" : "b") << ", eps_r.csv of "
                              << (now.csv == a.csv ? "a" : "b");
    EXPECT_EQ(listing(dir.path()), "eps_r.csv eps_r.out pa pb s ");
  }
  /* And without any pause, a few rounds as they come. */
  for (int round = 0; round < 10; round++) {
    TempDir dir;
    write_file(dir.file("pa"), pa);
    write_file(dir.file("pb"), pb);
    write_file(dir.file("s"), data11());
    const Outcome o =
        spawn(dir.path(), {"/bin/sh", "-c", fit + " pa s 2>/dev/null & " + fit + " pb s 2>/dev/null & wait"});
    EXPECT_EQ(o.status, 0);
    const ResultSet now = read_set(dir.path());
    EXPECT_TRUE((now.out == a.out && now.csv == a.csv) || (now.out == b.out && now.csv == b.csv)) << round;
  }
}

/* ------------------------------------ searches that cannot discriminate */

/* The attack's degenerate runs: the model gives the same spectrum for
 * every candidate (S21 vanishes, or never changes), so no answer can be
 * told from another.  They must fail, in both modes, with the refusal of
 * a search whose candidates all tie. */
struct Degenerate {
  const char* name;
  const char* extra;
};

void PrintTo(const Degenerate& d, std::ostream* os) { *os << d.name << ": " << d.extra; }

class Indiscriminate : public ::testing::TestWithParam<std::tuple<Degenerate, bool>> {};

TEST_P(Indiscriminate, EndsWithStatus1) {
  const Degenerate& c = std::get<0>(GetParam());
  const char* mode = std::get<1>(GetParam()) ? "gpu 1\n" : "gpu 0\n";
  TempDir dir;
  write_file(dir.file("p"), "d 0.01\nD 0.3\nspread 1\nord 3\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\n"
                            "f 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\n" +
                                std::string(c.extra) + mode);
  write_file(dir.file("s"), data11());
  write_file(dir.file("eps_r.out"), kOld);
  const Outcome o = spawn(dir.path(), {SLABFIT_BIN, "p", "s"});
  ASSERT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 1) << o.err;
  /* Every error NaN or all equal: either refusal of a fit without an answer. */
  EXPECT_TRUE(o.err.find("The measured data do not distinguish the candidates.\n") != std::string::npos ||
              o.err.find("No candidate permittivity fits the measured data.\n") != std::string::npos)
      << o.err;
  EXPECT_EQ(read_file(dir.file("eps_r.out")), kOld);
}

const Degenerate kDegenerate[] = {
    {"huge_thickness", "d 3.4e38\n"},
    {"tiny_distance", "D 1e-38\n"},
    {"huge_loss_thick", "eps_imag 1e30 3e38 5 1\nd 100\n"},
};

INSTANTIATE_TEST_SUITE_P(Degenerate, Indiscriminate,
                         ::testing::Combine(::testing::ValuesIn(kDegenerate), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_gpu" : "_cpu");
                         });

}  // namespace
