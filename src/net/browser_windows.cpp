// Opening the page in the person's own browser. The program runs elevated,
// and a browser started from it would run elevated too, or in the profile of
// the administrator whose password support typed. The desktop's Explorer
// runs with the person's own token: asking it to open the address starts the
// browser as if the person had clicked a link.
#include <windows.h>
// clang-format off
// shlobj.h first: if it defines the ShellExecute macro, the interface's
// method and the call below are renamed alike.
#include <shlobj.h>
#include <exdisp.h>
#include <shldisp.h>
#include <servprov.h>
// clang-format on

#include "net/browser_windows.h"
#include "platform/utf16.h"

namespace {

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

Error comError(const char* step, HRESULT hr) {
  return Error(std::string(step) + ": " + systemMessage(static_cast<unsigned long>(hr)));
}

// The desktop shell's automation object, from the desktop window's view.
Result<IShellDispatch2*> desktopShell() {
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(windows.put()));
  if (FAILED(hr)) return std::unexpected(comError("no desktop shell", hr));
  VARIANT location{}, root{};
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  VariantInit(&root);
  long window = 0;
  ComPtr<IDispatch> found;
  hr =
      windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, found.put());
  if (hr != S_OK || !found.p)
    return std::unexpected(comError("no desktop window", hr == S_OK ? E_FAIL : hr));
  ComPtr<IServiceProvider> services;
  hr = found->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(services.put()));
  if (FAILED(hr)) return std::unexpected(comError("desktop services", hr));
  ComPtr<IShellBrowser> browser;
  hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser,
                              reinterpret_cast<void**>(browser.put()));
  if (FAILED(hr)) return std::unexpected(comError("desktop browser", hr));
  ComPtr<IShellView> view;
  hr = browser->QueryActiveShellView(view.put());
  if (FAILED(hr)) return std::unexpected(comError("desktop view", hr));
  ComPtr<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch,
                           reinterpret_cast<void**>(background.put()));
  if (FAILED(hr)) return std::unexpected(comError("desktop view object", hr));
  ComPtr<IShellFolderViewDual> folderView;
  hr = background->QueryInterface(IID_IShellFolderViewDual,
                                  reinterpret_cast<void**>(folderView.put()));
  if (FAILED(hr)) return std::unexpected(comError("desktop folder view", hr));
  ComPtr<IDispatch> application;
  hr = folderView->get_Application(application.put());
  if (FAILED(hr)) return std::unexpected(comError("desktop application", hr));
  IShellDispatch2* shell = nullptr;
  hr = application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(&shell));
  if (FAILED(hr)) return std::unexpected(comError("desktop shell dispatch", hr));
  return shell;
}

}  // namespace

Status openInUserShell(const std::string& url) {
  ComApartment com;
  if (FAILED(com.hr)) return std::unexpected(comError("COM", com.hr));
  Result<IShellDispatch2*> shell = desktopShell();
  if (!shell) return std::unexpected(shell.error());
  ComPtr<IShellDispatch2> owner{*shell};
  BSTR file = SysAllocString(toUtf16(url).c_str());
  VARIANT none;
  VariantInit(&none);
  HRESULT hr = owner->ShellExecute(file, none, none, none, none);
  SysFreeString(file);
  if (FAILED(hr)) return std::unexpected(comError("ShellExecute", hr));
  return {};
}
