// Compares the tunnel with OpenSSH's own "ssh -N -R" through the same sshd
// and cipher, on loopback: bulk throughput both ways with the CPU time per
// GB moved (the tool's, and the relay's: on two cores, sshd is what a bulk
// transfer waits for), 200 short connections one after another, 200
// concurrent 1 MB connections, small request/response round trips while a
// bulk transfer runs the other way (p50/p99), and CPU while idle. Each is
// measured on a quiet machine, then with two busy processes of the
// benchmark's own beside it, in rounds that alternate the two tools (and
// which of them goes first); each figure printed is the median of its
// rounds, followed by the bulk figures' spread over the rounds: the
// machine's own noise, to read a difference against. Everything runs on
// two CPUs (TUNNEL_BENCH_CPUS to change), as on a support laptop, whatever
// the machine has: on more, the busy processes would not compete. Needs
// root (the sshd of the tests).
//   tunnel_bench [cipher [rounds [latency | wan]]]
// default chacha20-poly1305@openssh.com, 5 rounds; "latency" measures only
// the round trips under bulk, a few seconds a round instead of minutes;
// "wan" only bulk throughput, with the relay 100 ms away (a delaying proxy).
#include <dirent.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>

#include "base/durations.h"
#include "delay_proxy.h"
#include "platform/sockets.h"
#include "platform/subprocess.h"
#include "test_net.h"
#include "tunnel/rescuecode/code.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const std::string kScript = TEST_SSHD_SCRIPT;
const char* kCode = "2345-6789-ABCD-EFGH-JKLM";
// Bytes per bulk transfer, set per load: less on a loaded machine, where it
// is slower.
size_t bulkBytes = 0;
enum class Mode { Full, Latency, Wan } mode = Mode::Full;

std::string sh(std::vector<std::string> args) {
  args.insert(args.begin(), {kScript, "-"});
  auto r = runProcess("/bin/sh", args, Collect::Stdout);
  if (!r || !r->ok()) throw std::runtime_error("test_sshd.sh " + args[2] + " failed");
  return r->Output;
}

int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool waitAccepting(int port) {
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline)
    if (connectTcp("127.0.0.1:" + std::to_string(port), 1s))
      return true;
    else
      std::this_thread::sleep_for(20ms);
  return false;
}

tcp::socket dial(asio::io_context& ioc, int port) {
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  s.set_option(tcp::no_delay(true));
  return s;
}

void sink(tcp::socket& s) {
  std::vector<char> buf(1 << 16);
  boost::system::error_code ec;
  size_t total = 0;
  while (!ec) total += s.read_some(asio::buffer(buf), ec);
  asio::write(s, asio::buffer(std::to_string(total)), ec);
}

void source(tcp::socket& s) {
  std::vector<char> buf(1 << 16, 'x');
  boost::system::error_code ec;
  for (size_t sent = 0; sent < bulkBytes && !ec;) sent += asio::write(s, asio::buffer(buf), ec);
}

double upload(int port) {
  asio::io_context ioc;
  auto s = dial(ioc, port);
  std::vector<char> buf(1 << 16, 'y');
  auto start = Clock::now();
  for (size_t sent = 0; sent < bulkBytes;) sent += asio::write(s, asio::buffer(buf));
  s.shutdown(tcp::socket::shutdown_send);
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (reply != std::to_string(bulkBytes)) throw std::runtime_error("upload lost data: " + reply);
  return bulkBytes / secs / 1e6;
}

double download(int port) {
  asio::io_context ioc;
  auto s = dial(ioc, port);
  std::vector<char> buf(1 << 16);
  auto start = Clock::now();
  size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != bulkBytes) throw std::runtime_error("download lost data");
  return bulkBytes / secs / 1e6;
}

double shortConnections(int port, int n) {
  asio::io_context ioc;
  std::string msg(100, 'z'), back(100, '\0');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto s = dial(ioc, port);
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    if (back != msg) throw std::runtime_error("short connection garbled");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// Each connection that does not come back intact is said on stderr.
std::pair<int, double> concurrent(int port, int n, size_t each) {
  auto start = Clock::now();
  std::vector<std::future<bool>> all;
  for (int i = 0; i < n; ++i)
    all.push_back(std::async(std::launch::async, [&, i] {
      std::string data = testnet::pattern(each + i);
      try {
        std::string back = testnet::exchange(port, data);
        if (back == data) return true;
        auto diff = std::mismatch(data.begin(), data.end(), back.begin(), back.end());
        std::cerr << fmt::format(
            "connection {}: sent {} bytes, got {} back, first difference at {}\n", i, data.size(),
            back.size(), diff.first - data.begin());
      } catch (const std::exception& e) {
        std::cerr << fmt::format("connection {}: {}\n", i, e.what());
      }
      return false;
    }));
  int intact = 0;
  for (auto& f : all) intact += f.get();
  return {intact, std::chrono::duration<double>(Clock::now() - start).count()};
}

// CPU time from the kernel's own clocks, for the process as for the thread:
// /proc's tick counts would sample where these measure.
double clockSeconds(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpu(pid_t pid) {
  clockid_t id;
  clock_getcpuclockid(pid, &id);
  return clockSeconds(id);
}

double threadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  return clockSeconds(id);
}

// CPU seconds of every sshd process by pid: the listener and each
// connection's processes.
std::map<pid_t, double> sshdCpu() {
  std::map<pid_t, double> cpu;
  DIR* proc = opendir("/proc");
  if (!proc) return cpu;
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    std::string comm;
    if (pid <= 0 || !std::getline(std::ifstream(fmt::format("/proc/{}/comm", pid)), comm) ||
        comm != "sshd")
      continue;
    clockid_t id;
    if (clock_getcpuclockid(pid, &id) == 0) cpu[pid] = clockSeconds(id);
  }
  closedir(proc);
  return cpu;
}

// What the sshd processes alive at both ends spent in between.
double relayCpuSince(const std::map<pid_t, double>& before) {
  double spent = 0;
  for (auto [pid, secs] : sshdCpu())
    if (auto it = before.find(pid); it != before.end()) spent += secs - it->second;
  return spent;
}

struct Figures {
  double up, down, cpuUp, cpuDown, relayUp, relayDown, shortMs;
  int intact;
  double concurrentSecs, p50Ms, p99Ms, idleCpu;
};

// Round trips of a small message on one connection through the echo
// forward while a bulk download runs through the source forward.
std::pair<double, double> latencyUnderBulk(int sourcePort, int echoPort) {
  asio::io_context ioc;
  auto s = dial(ioc, echoPort);
  std::string msg(64, 'q'), back(64, '\0');
  std::atomic<bool> bulkDone{false};
  std::thread bulk([&] {
    download(sourcePort);
    bulkDone = true;
  });
  std::this_thread::sleep_for(200ms);  // the bulk transfer under way
  std::vector<double> ms;
  while (!bulkDone && ms.size() < 5000) {
    auto start = Clock::now();
    asio::write(s, asio::buffer(msg));
    asio::read(s, asio::buffer(back));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  bulk.join();
  if (ms.empty()) return {0, 0};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// Busy processes beside the benchmark, as other work on a support laptop.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the benchmark, however it ends
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// Confines this process, and so the sshd, ssh and busy processes it starts,
// to the first `want` CPUs it may use. Returns how many it runs on, of how
// many.
std::pair<int, int> pinToCpus(int want) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return {0, 0};
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < want; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++kept;
    }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return {CPU_COUNT(&all), CPU_COUNT(&all)};
  return {kept, CPU_COUNT(&all)};
}

// Forwards: bulk upload, bulk download, echo.
struct Ports {
  int sink = freePort(), source = freePort(), echo = freePort();
};

Figures measure(const Ports& p, const std::function<double()>& cpu, std::chrono::seconds idle) {
  Figures f{};
  if (mode == Mode::Latency) {
    std::tie(f.p50Ms, f.p99Ms) = latencyUnderBulk(p.source, p.echo);
    return f;
  }
  if (mode == Mode::Wan) {
    f.up = upload(p.sink);
    f.down = download(p.source);
    return f;
  }
  const double gb = bulkBytes / 1e9;
  double before = cpu();
  auto relayBefore = sshdCpu();
  f.up = upload(p.sink);
  double between = cpu();
  f.relayUp = relayCpuSince(relayBefore) / gb;
  relayBefore = sshdCpu();
  f.down = download(p.source);
  f.cpuUp = (between - before) / gb;
  f.cpuDown = (cpu() - between) / gb;
  f.relayDown = relayCpuSince(relayBefore) / gb;
  f.shortMs = shortConnections(p.echo, 200);
  auto [intact, secs] = concurrent(p.echo, 200, 1 << 20);
  f.intact = intact;
  f.concurrentSecs = secs;
  std::tie(f.p50Ms, f.p99Ms) = latencyUnderBulk(p.source, p.echo);
  std::this_thread::sleep_for(1s);  // the last connections close
  before = cpu();
  std::this_thread::sleep_for(idle);  // an idle tunnel, measured
  f.idleCpu = cpu() - before;
  return f;
}

// Each figure's median over the rounds, so that one disturbed round (a
// machine is never quite quiet) does not decide a comparison.
Figures median(std::vector<Figures> rounds) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& f : rounds) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Figures m{};
  for (auto field : {&Figures::up, &Figures::down, &Figures::cpuUp, &Figures::cpuDown,
                     &Figures::relayUp, &Figures::relayDown, &Figures::shortMs,
                     &Figures::concurrentSecs, &Figures::p50Ms, &Figures::p99Ms, &Figures::idleCpu})
    m.*field = mid(field);
  m.intact = 200;
  for (const auto& f : rounds) m.intact = std::min(m.intact, f.intact);
  return m;
}

// The lowest and the highest of one figure over the rounds.
std::pair<double, double> spread(const std::vector<Figures>& rounds, double Figures::*field) {
  auto [lo, hi] =
      std::minmax_element(rounds.begin(), rounds.end(),
                          [&](const auto& a, const auto& b) { return a.*field < b.*field; });
  return {(*lo).*field, (*hi).*field};
}

void print(const char* who, const std::vector<Figures>& rounds, std::chrono::seconds idle) {
  const Figures f = median(rounds);
  if (mode == Mode::Latency) {
    std::cout << fmt::format("{:<10} small under bulk p50 {:6.2f} p99 {:6.2f} ms\n", who, f.p50Ms,
                             f.p99Ms);
    return;
  }
  if (mode == Mode::Wan)
    std::cout << fmt::format("{:<10} upload {:7.1f} MB/s  download {:7.1f} MB/s\n", who, f.up,
                             f.down);
  else
    std::cout << fmt::format(
        "{:<10} upload {:7.1f} MB/s  download {:7.1f} MB/s  CPU up {:4.2f} down {:4.2f} s/GB "
        "(relay {:4.2f} / {:4.2f})  short conn {:6.3f} ms  200x1MB intact {:3d} in {:5.2f} s  "
        "small under bulk p50 {:6.2f} p99 {:6.2f} ms  idle CPU {:.3f} s over {} s\n",
        who, f.up, f.down, f.cpuUp, f.cpuDown, f.relayUp, f.relayDown, f.shortMs, f.intact,
        f.concurrentSecs, f.p50Ms, f.p99Ms, f.idleCpu, idle.count());
  auto [upLo, upHi] = spread(rounds, &Figures::up);
  auto [downLo, downHi] = spread(rounds, &Figures::down);
  std::cout << fmt::format(
      "{:<10} rounds' spread: upload {:.1f}-{:.1f} MB/s  download {:.1f}-{:.1f} MB/s\n", "", upLo,
      upHi, downLo, downHi);
}

// What both runs share: the relay, its key and the three servers.
struct Bench {
  std::string dir, hostKey, cipher;
  int relayPort;
  rescuecode::Ed25519Key key;
  testnet::Server& sinkServer;
  testnet::Server& sourceServer;
  testnet::Server& echoServer;
  std::chrono::seconds idle;
};

Figures runOurs(const Bench& b) {
  auto& [dir, hostKey, cipher, relayPort, key, sinkServer, sourceServer, echoServer, idle] = b;
  Ports p;
  Settings settings{.relayHostKey = hostKey, .relayUser = "rescue", .relayBind = "127.0.0.1"};
  auto cfg = *relayConfig(*rescuecode::accessFor("127.0.0.1:" + std::to_string(relayPort), kCode),
                          settings);
  std::vector<Forward> forwards{{"sink", p.sink, sinkServer.addr(), false},
                                {"source", p.source, sourceServer.addr(), false},
                                {"echo", p.echo, echoServer.addr(), false}};
  auto ctx = Context::background().withCancel();
  std::promise<pthread_t> self;
  std::thread tunnel([&] {
    pthread_setname_np(pthread_self(), "tunnel");  // for profiles
    self.set_value(pthread_self());
    (void)RunTunnel(ctx, cfg, forwards, nullptr);
  });
  pthread_t t = self.get_future().get();
  if (!waitAccepting(p.echo)) throw std::runtime_error("the tunnel did not come up");
  Figures f = measure(
      p, [&] { return threadCpu(t); }, idle);
  ctx.cancel();
  tunnel.join();
  return f;
}

Figures runSsh(const Bench& b) {
  auto& [dir, hostKey, cipher, relayPort, key, sinkServer, sourceServer, echoServer, idle] = b;
  Ports p;
  std::string keyFile = dir + "/client_key", knownHosts = dir + "/known_hosts";
  std::ofstream(keyFile) << rescuecode::opensshPrivateKey(key);
  chmod(keyFile.c_str(), 0600);
  std::ofstream(knownHosts) << "[127.0.0.1]:" << relayPort << " " << hostKey << "\n";
  std::vector<std::string> args{"ssh", "-N",
                                "-F",  "/dev/null",
                                "-i",  keyFile,
                                "-o",  "IdentitiesOnly=yes",
                                "-o",  "UserKnownHostsFile=" + knownHosts,
                                "-o",  "StrictHostKeyChecking=yes",
                                "-o",  "Ciphers=" + cipher,
                                "-o",  "ServerAliveInterval=30",
                                "-p",  std::to_string(relayPort)};
  for (auto [port, target] : {std::pair{p.sink, sinkServer.addr()},
                              {p.source, sourceServer.addr()},
                              {p.echo, echoServer.addr()}})
    args.insert(args.end(), {"-R", fmt::format("127.0.0.1:{}:{}", port, target)});
  args.push_back("rescue@127.0.0.1");
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("ssh", argv2.data());
    _exit(127);
  }
  if (!waitAccepting(p.echo)) throw std::runtime_error("ssh -R did not come up");
  Figures f = measure(
      p, [&] { return processCpu(pid); }, idle);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::cerr << "tunnel_bench: needs root (it runs sshd with a relay user)\n";
    return 2;
  }
  std::string cipher = argc > 1 ? argv[1] : "chacha20-poly1305@openssh.com";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string_view modeArg = argc > 3 ? argv[3] : "";
  mode = modeArg == "latency" ? Mode::Latency : modeArg == "wan" ? Mode::Wan : Mode::Full;
  auto idle = 10s;
  const char* cpusArg = std::getenv("TUNNEL_BENCH_CPUS");
  auto [cpus, of] = pinToCpus(cpusArg ? std::max(1, std::atoi(cpusArg)) : 2);
  signal(SIGPIPE, SIG_IGN);
  char dirTemplate[] = "/tmp/rescue-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  int relayPort = freePort();
  std::string hostKey = sh({"start", dir, std::to_string(relayPort), "127.0.0.1:*", cipher});
  hostKey = hostKey.substr(0, hostKey.find('\n'));
  auto key = *rescuecode::deriveKey(kCode);
  sh({"authorize", dir, rescuecode::publicKeyLine(key)});
  if (!waitAccepting(relayPort)) return 1;
  testnet::Server sinkServer(sink), sourceServer(source), echoServer(testnet::echo);
  std::optional<delayproxy::DelayProxy> far;
  if (mode == Mode::Wan) far.emplace(relayPort, 50ms);
  for (int load : {0, 2}) {
    if (far && load) break;
    Load busy(load);
    // Each transfer lasts seconds even where both tools move about 1 GB/s:
    // with half a second (512 MB), one scheduling hiccup moved a round's
    // figure by a third.
    bulkBytes = far ? 64u << 20 : load ? 1024u << 20 : 2048u << 20;
    int port = far ? far->port() : relayPort;
    Bench b{dir,          hostKey,    cipher,          port, key, sinkServer,
            sourceServer, echoServer, load ? 3s : idle};
    std::cout << fmt::format(
        "cipher {}, bulk {} MB each way, on {} of {} CPUs, {} busy processes beside, "
        "{}median of {} rounds\n",
        cipher, bulkBytes >> 20, cpus, of, load, far ? "relay 100 ms away, " : "", rounds);
    std::vector<Figures> ours, theirs;
    for (int i = 0; i < rounds; ++i) {  // alternating, so drifts hit both alike
      if (i % 2) theirs.push_back(runSsh(b));
      ours.push_back(runOurs(b));
      if (i % 2 == 0) theirs.push_back(runSsh(b));
    }
    print("tunnel", ours, b.idle);
    print("ssh -R", theirs, b.idle);
  }
  sh({"stop", dir});
  sh({"remove", dir});
  return 0;
}
