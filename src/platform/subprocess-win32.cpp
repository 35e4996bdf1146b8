#include <windows.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/durations.h"
#include "base/utf8.h"
#include "platform/subprocess.h"
#include "platform/utf16.h"

namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged:
// backslashes double only where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument is quoted too: without the "" it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1, the odd one escaping the quote: a\\"b turns into
    // a\\\\\"b. Before any other character they stay as they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quoteArg(toUtf16(program));
  for (const auto& a : args) line += L" " + quoteArg(toUtf16(a));
  return line;
}

std::wstring environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  // The size from the first call counts the terminating null, the length from this one does not,
  // so the resize drops it.
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's full path from the PATH folders only. CreateProcessW would
// look in the program's own folder and the current folder first, where a
// download could plant a "netsh.exe" that then runs with our rights.
Result<std::wstring> lookPath(const std::string& program) {
  std::wstring name = toUtf16(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const bool hasExt = name.find(L'.') != std::wstring::npos;
  const std::wstring path = environment(L"PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    // A name with a dot is first tried as it stands. A plain netsh is tried as netsh.com, then
    // netsh.exe, in one folder before the next.
    if (hasExt && isFile(dir + name)) return dir + name;
    for (const wchar_t* ext : {L".com", L".exe"})
      if (isFile(dir + name + ext)) return dir + name + ext;
  }
  return fail("exec: \"" + program + "\": executable file not found in %PATH%");
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Only the listed handles are inherited, so a child started meanwhile by
// another thread cannot keep our pipe open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // This call is expected to fail: it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritList() {
    if (ok_) DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  // The attribute list points to this array instead of copying it, so the array must live as long
  // as the list.
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

Error callError(const char* call) {
  return Error(std::string(call) + ": " + systemMessage(GetLastError()));
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  Result<std::wstring> app = lookPath(program);
  if (!app) return fail(app.error());
  std::wstring line = commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. With FALSE the child
  // inherits none of our handles.
  if (!CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return fail("exec: \"" + program + "\": " + systemMessage(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string Finished::status() const {
  if (TimedOut.count() != 0) return "no answer within " + durationText(TimedOut) + ", ended";
  return "exit status " + std::to_string(ExitCode);
}

namespace {

// A job object whose processes all end when it is closed: nothing the child
// started outlives the run.
Result<Handle> killOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(callError("CreateJobObjectW"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    return fail(callError("SetInformationJobObject"));
  return job;
}

// Reads a pipe to its end on a thread of its own, so that the wait for the
// child can keep its limit.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, pipe] {
      text_ = readAll(pipe);
      SetEvent(done_.get());
    });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  HANDLE done() const { return done_.get(); }
  // Once every writer has closed its end.
  std::string take() {
    thread_.join();
    return std::move(text_);
  }

 private:
  Handle done_;
  std::string text_;
  std::thread thread_;
};

}  // namespace

Result<Finished> runProcess(const std::string& program, const std::vector<std::string>& args,
                            Collect which, std::chrono::milliseconds limit) {
  Result<std::wstring> app = lookPath(program);
  if (!app) return fail(app.error());
  Result<Handle> job = killOnCloseJob();
  if (!job) return fail(job.error());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &inherit, 0)) return fail(callError("CreatePipe"));
  Handle readEnd(rd), writeEnd(wr);
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return fail(callError("CreateFileW NUL"));

  InheritList inherited({wr, nul.get()});
  if (!inherited.ok()) return fail(callError("UpdateProcThreadAttribute"));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = wr;
  si.StartupInfo.hStdError = which == Collect::Combined ? wr : nul.get();
  si.lpAttributeList = inherited.get();
  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  // No console of its own: Ctrl+C in our window must not cut a command short.
  // Suspended until it is in the job, so that all it starts is in there too.
  if (!CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &si.StartupInfo, &pi))
    return fail("exec: \"" + program + "\": " + systemMessage(GetLastError()));
  Handle process(pi.hProcess), mainThread(pi.hThread);
  if (!AssignProcessToJobObject(job->get(), pi.hProcess)) {
    Error err = callError("AssignProcessToJobObject");
    TerminateProcess(pi.hProcess, 1);
    return fail("exec: \"" + program + "\": " + err.message());
  }
  ResumeThread(pi.hThread);
  writeEnd.reset();
  nul.reset();

  Finished f;
  PipeReader reader(rd);
  // Both the child's end and the end of its output, which a process it
  // started may hold open.
  const HANDLE both[] = {pi.hProcess, reader.done()};
  const DWORD wait = limit.count() > 0 ? static_cast<DWORD>(limit.count()) : INFINITE;
  if (WaitForMultipleObjects(2, both, TRUE, wait) == WAIT_TIMEOUT) {
    TerminateJobObject(job->get(), 1);
    f.TimedOut = limit;
  }
  f.Output = consoleTextToUtf8(reader.take());
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  f.ExitCode = code;
  return f;
}
