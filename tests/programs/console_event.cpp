// Raises a console control event in another process the way the console
// host does: a new thread in that process at kernelbase's CtrlRoutine. The
// close, log-off and shutdown events cannot be raised otherwise
// (GenerateConsoleCtrlEvent takes Ctrl+C and Ctrl+Break only). Then it ends
// the process as Windows does: once the handlers have returned, or 5 s
// after the event, whichever comes first. Wine does neither.
//   console_event EVENT TEXT
// EVENT is the event's number (2 for close); the process is the only one
// whose image path contains TEXT. Prints "sent" once the thread is made,
// then "handlers returned" or "handlers held for 5 s".
#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

int failed(const char* call) {
  std::fprintf(stderr, "console_event: %s failed: error %lu\n", call, GetLastError());
  return 1;
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The processes whose image path contains `part`, opened for a remote
// thread and for ending them.
std::vector<HANDLE> processesWith(const std::wstring& part) {
  std::vector<HANDLE> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
                        PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_TERMINATE | SYNCHRONIZE,
                    FALSE, entry.th32ProcessID);
    if (!process) continue;
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(process, 0, path, &size) &&
        lower(path).find(part) != std::wstring::npos)
      found.push_back(process);
    else
      CloseHandle(process);
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: console_event EVENT TEXT\n", stderr);
    return 2;
  }
  DWORD event = std::strtoul(argv[1], nullptr, 10);
  std::wstring part(argv[2], argv[2] + std::strlen(argv[2]));
  std::vector<HANDLE> targets = processesWith(lower(part));
  if (targets.size() != 1) {
    std::fprintf(stderr, "console_event: %zu processes match %s\n", targets.size(), argv[2]);
    return 1;
  }
  // System DLLs sit at the same address in every process of a boot.
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = kernelbase ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
  if (!routine) return failed("GetProcAddress(kernelbase, CtrlRoutine)");
  auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
  HANDLE thread =
      CreateRemoteThread(targets[0], nullptr, 0, start,
                         reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
  if (!thread) return failed("CreateRemoteThread");
  std::puts("sent");
  std::fflush(stdout);
  bool returned = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
  std::puts(returned ? "handlers returned" : "handlers held for 5 s");
  // STATUS_CONTROL_C_EXIT, the exit code of a process ended by its console.
  if (!TerminateProcess(targets[0], 0xC000013A) &&
      WaitForSingleObject(targets[0], 0) != WAIT_OBJECT_0)
    return failed("TerminateProcess");
  CloseHandle(thread);
  CloseHandle(targets[0]);
  return 0;
}
