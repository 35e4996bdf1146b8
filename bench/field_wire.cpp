// A field link between two network namespaces, for field_link.py: one tun
// device in each, and between them, per direction, a bottleneck of a given
// rate with a drop-tail queue of a given length, then a fixed delay. What
// vde's wirefilter does for the field measurements, without its switch and
// taps; this machine's kernel has no netem. Packets are counted as
// Ethernet frames (IP length + 14), as on the field link.
//   field_wire NS_A DEV_A NS_B DEV_B BYTES_PER_S ONE_WAY_MS QUEUE_MS
// Reads commands on stdin, one a line, and answers each with "ok":
// "cut" drops everything, in flight or arriving, until "restore". Ends at
// the end of its input, printing each direction's packets and drops.
// FIELD_WIRE_TRACE=FILE writes a line per packet to FILE.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameOverhead = 14;

std::atomic<bool> cut{false};

// With FIELD_WIRE_TRACE=FILE, a line per packet that enters the link:
// milliseconds since the start, direction, TCP payload bytes, TCP flags.
FILE* trace = nullptr;
std::mutex traceMu;
const Clock::time_point started = Clock::now();

void tracePacket(const char* dir, const unsigned char* ip, ssize_t n) {
  if (!trace || n < 40 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
  // The header lengths come from the packet: a short or odd one would read
  // past its end.
  const size_t size = n, ipLen = (ip[0] & 15) * 4;
  if (ipLen < 20 || size < ipLen + 20) return;
  const size_t tcpLen = (ip[ipLen + 12] >> 4) * 4;
  if (tcpLen < 20 || size < ipLen + tcpLen) return;
  const unsigned char f = ip[ipLen + 13];
  std::lock_guard lock(traceMu);
  std::fprintf(trace, "%10.3f %s %5zu %s%s%s%s\n",
               std::chrono::duration<double, std::milli>(Clock::now() - started).count(), dir,
               size - ipLen - tcpLen, f & 2 ? "S" : "", f & 1 ? "F" : "", f & 4 ? "R" : "",
               f & 16 ? "." : "");
}

// Creates tun device `dev` inside network namespace `ns` (a name under
// /var/run/netns) and returns its descriptor; the thread returns to its
// own namespace.
int openTun(const std::string& ns, const std::string& dev) {
  int home = open("/proc/self/ns/net", O_RDONLY);
  int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
  if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter namespace " + ns);
  int fd = open("/dev/net/tun", O_RDWR);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0)
    throw std::runtime_error("cannot create tun device " + dev + ": " + std::strerror(errno));
  setns(home, CLONE_NEWNET);
  close(home);
  close(there);
  return fd;
}

// The link's timing wants its threads run on time, beside the busy
// processes of the tools it carries.
void runOnTime() {
  sched_param p{};
  p.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

struct Packet {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction: packets read from `in`, written to `out`.
class Direction {
 public:
  Direction(const char* name, int in, int out, double rate, Clock::duration delay,
            Clock::duration queue)
      : name_(name),
        in_(in),
        out_(out),
        rate_(rate),
        delay_(delay),
        queueBytes_(rate * seconds(queue)) {}

  void start() {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  void dropAll() {
    std::lock_guard lock(mu_);
    dropped_ += queue_.size();
    queue_.clear();
    busyUntil_ = Clock::now();
  }
  std::string stats() const {
    return std::to_string(passed_) + " packets, " + std::to_string(dropped_) + " dropped";
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void readLoop() {
    runOnTime();
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = read(in_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The device is gone (its namespace deleted): nothing more comes.
        std::cerr << "field_wire: " << name_
                  << ": read: " << (n == 0 ? "end of input" : std::strerror(errno)) << "\n";
        return;
      }
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      // Bytes still waiting for the bottleneck, by when it will be free.
      double backlog = std::max(0.0, seconds(busyUntil_ - now)) * rate_;
      if (cut || backlog + n + kFrameOverhead > queueBytes_) {
        ++dropped_;
        continue;
      }
      busyUntil_ = std::max(busyUntil_, now) +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>((n + kFrameOverhead) / rate_));
      tracePacket(name_, reinterpret_cast<const unsigned char*>(buf.data()), n);
      queue_.push_back({busyUntil_ + delay_, std::vector<char>(buf.begin(), buf.begin() + n)});
      cv_.notify_one();
    }
  }

  void writeLoop() {
    runOnTime();
    for (;;) {
      Packet p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(p.due);
      if (cut) {
        ++dropped_;
        continue;
      }
      if (write(out_, p.bytes.data(), p.bytes.size()) > 0) ++passed_;
    }
  }

  const char* name_;
  int in_, out_;
  double rate_;
  Clock::duration delay_;
  double queueBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  Clock::time_point busyUntil_{};
  std::atomic<long> passed_{0}, dropped_{0};
  std::thread reader_, writer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: field_wire NS_A DEV_A NS_B DEV_B BYTES_PER_S ONE_WAY_MS QUEUE_MS\n";
    return 2;
  }
  try {
    int a = openTun(argv[1], argv[2]), b = openTun(argv[3], argv[4]);
    double rate = std::atof(argv[5]);
    auto delay = std::chrono::microseconds(static_cast<long>(std::atof(argv[6]) * 1000));
    auto queue = std::chrono::microseconds(static_cast<long>(std::atof(argv[7]) * 1000));
    // Never destroyed: the threads run until the process ends.
    if (const char* file = std::getenv("FIELD_WIRE_TRACE")) trace = std::fopen(file, "w");
    auto* ab = new Direction("a>b", a, b, rate, delay, queue);
    auto* ba = new Direction("b>a", b, a, rate, delay, queue);
    ab->start();
    ba->start();
    std::cout << "ok" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "cut") {
        cut = true;
        ab->dropAll();
        ba->dropAll();
      } else if (line == "restore") {
        cut = false;
      }
      std::cout << "ok" << std::endl;
    }
    std::cerr << "field_wire: a->b " << ab->stats() << "; b->a " << ba->stats() << "\n";
    if (trace) std::fclose(trace);
    _exit(0);  // the reading threads block in read()
  } catch (const std::exception& e) {
    std::cerr << "field_wire: " << e.what() << "\n";
    return 1;
  }
}
