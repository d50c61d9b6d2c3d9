// The real window under a private X server: sizes, the page rendered from the
// embedded build, the bridge round trip, and a snapshot taken by WebKit itself.
#include <cairo.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "shell/window_front_end.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace kelvoran::shell {
namespace {

using json = Json;

// Waits for the page to render, then asks the native side for the version over
// the bridge, as the page itself does.
constexpr const char* kCheckScript = R"JS(
  for (let i = 0; i < 200 && !document.querySelector('#root')?.children.length; ++i)
    await new Promise(r => setTimeout(r, 25));
  const reply = await new Promise((resolve) => {
    const original = window.__kelvoranBridge.receive;
    window.__kelvoranBridge.receive = (m) => {
      const msg = typeof m === 'string' ? JSON.parse(m) : m;
      if (msg.id === 'probe') { window.__kelvoranBridge.receive = original; resolve(msg); } else original(m);
    };
    window.__kelvoranNative.post(JSON.stringify(
      {type: 'call', id: 'probe', object: 'info.AppInfo', method: 'AppVersionInfo', args: []}));
  });
  return {title: document.title, origin: location.origin, rendered: document.querySelector('#root').children.length, reply,
          minWidth: getComputedStyle(document.body).minWidth};
)JS";

// Runs the whole app in a window and checks it from three sides: what the page reports about
// itself, the size of the native window, and the pixels of the snapshot. The callbacks only fill
// local variables; the assertions on them run after RunWindowFrontEnd has returned.
TEST(Window, OpensAtTheMinimumWidthAndShowsThePage) {
  // HOME is read before the TempHome below is created, so the snapshot goes where HOME pointed
  // when the test began.
  const std::filesystem::path artifacts = std::getenv("HOME");
  // Declared ahead of the bridge and the app, so it is destroyed after them and the display
  // outlasts everything that uses it.
  kelvoran::testing::Xvfb x;
  ASSERT_TRUE(x.Running()) << "Xvfb did not start";
  kelvoran::testing::TempHome home;

  Bridge bridge;
  app::App app(info::AppInfo(info::VersionInfo{"develop", "c0ffee", "today"}), settings::SettingsService());
  app.Bind(bridge);
  ShellOptions options;
  options.data_directory = (home.Kelvoran() / "webview").string();

  std::string script_result, script_error;
  bool snapshot_ok = false;
  std::pair<int, int> size{};
  const auto png = artifacts / "window-snapshot.png";
  ShellContext* ctx = nullptr;
  bool started = false;
  const auto status = RunWindowFrontEnd(
      options, bridge, ctx, [&](ShellContext& c) { app.Startup(c); started = true; },
      [&](WindowProbe& probe) {
        // The steps are nested because each reports through a callback: the script ends, then the
        // snapshot is taken, then the size is read, and only then is the window closed. Closing
        // any earlier would leave the later steps without a window.
        probe.RunScript(kCheckScript, [&](bool ok, std::string result) {
          (ok ? script_result : script_error) = result;
          probe.Snapshot(png.string(), [&](bool ok) {
            snapshot_ok = ok;
            size = probe.WindowSize();
            probe.Close();
          });
        });
      });
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(started);
  ASSERT_TRUE(script_error.empty()) << script_error;
  // The object the script returned arrives as JSON text.
  const json r = json::parse(script_result);
  EXPECT_EQ(r["title"], "Kelvoran");
  EXPECT_EQ(r["origin"], "kelvoran-app://main");
  EXPECT_GE(r["rendered"].get<int>(), 1);
  EXPECT_EQ(r["minWidth"], "1050px");
  EXPECT_EQ(r["reply"]["ok"], true);
  // Both sides become plain nlohmann::json, which keeps object keys sorted, so the order of keys
  // in the reply does not matter.
  EXPECT_EQ(nlohmann::json(r["reply"]["result"]), nlohmann::json::parse(R"({"Version":"develop","Commit":"c0ffee","BuildDate":"today"})"));

  // The minimum width (1050) wins over the initial width (1024).
  EXPECT_EQ(size.first, 1050);
  EXPECT_EQ(size.second, 768);

  // A fatal check, since everything below reads the file the snapshot wrote.
  ASSERT_TRUE(snapshot_ok);
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), 1050);
  EXPECT_EQ(cairo_image_surface_get_height(image), 768);
  // Something was drawn: the picture is not one flat colour.
  const auto* data = cairo_image_surface_get_data(image);
  // The stride is in bytes and may include padding, so rows are found by y * stride and not by the
  // width. With a stride of 4200, the sample at xx = 10, y = 7 starts at byte 7 * 4200 + 10 * 4 =
  // 29440.
  const int stride = cairo_image_surface_get_stride(image);
  const auto first = *reinterpret_cast<const uint32_t*>(data);
  bool varied = false;
  // Compares a grid of pixels with the top left one: every 7th row and every 5th column, at most
  // 110 * 210 = 23100 samples. Both loops stop at the first pixel that differs.
  for (int y = 0; y < 768 && !varied; y += 7) {
    for (int xx = 0; xx < 1050 && !varied; xx += 5) varied = *reinterpret_cast<const uint32_t*>(data + y * stride + xx * 4) != first;
  }
  EXPECT_TRUE(varied);
  cairo_surface_destroy(image);
}

// A frame of another origin tries every way to the bridge, then the page sends
// the same event itself; then the page tries to leave for a web address.
constexpr const char* kGuardScript = R"JS(
  for (let i = 0; i < 200 && !document.querySelector('#root')?.children.length; ++i)
    await new Promise(r => setTimeout(r, 25));
  const event = (who) => JSON.stringify({type: 'emit', id: who, name: 'probe', data: [who]});
  const foreignDone = new Promise((resolve) => window.addEventListener('message', (e) => {
    if (e.data === 'foreign-done') resolve(e.origin);
  }));
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = `<script>
    const text = ${JSON.stringify(event('foreign'))};
    parent.postMessage({kelvoranBridge: text}, '*');
    try { window.webkit.messageHandlers.kelvoran.postMessage(text); } catch (e) {}
    try { parent.__kelvoranNative.post(text); } catch (e) {}
    parent.postMessage('foreign-done', '*');
  <\/script>`;
  document.body.appendChild(frame);
  const foreignOrigin = await foreignDone;
  const reply = await new Promise((resolve) => {
    const original = window.__kelvoranBridge.receive;
    window.__kelvoranBridge.receive = (m) => {
      const msg = typeof m === 'string' ? JSON.parse(m) : m;
      if (msg.id === 'own') { window.__kelvoranBridge.receive = original; resolve(msg); } else original(m);
    };
    window.__kelvoranNative.post(event('own'));
  });
  location = 'https://example.org/callback?code=secret-code';
  return {foreignOrigin, reply};
)JS";

// Checks two limits in one run: an event posted by a frame of another origin must not reach the
// bridge, while the page's own does; and a navigation to a web address must go to the user's
// browser and leave the window where it was.
TEST(Window, ShowsOnlyItsOwnPagesAndTakesBridgeMessagesOnlyFromThem) {
  kelvoran::testing::Xvfb x;
  ASSERT_TRUE(x.Running()) << "Xvfb did not start";
  kelvoran::testing::TempHome home;
  kelvoran::testing::LogCapture log;

  // The user's browser, as far as this test is concerned: it notes the address it was given.
  const auto bin = home.Path() / "bin";
  const auto opened = home.Path() / "opened";
  std::filesystem::create_directories(bin);
  {
    // The inner scope closes the stream, so the script is flushed to disk before it is made
    // executable and can be run.
    std::ofstream opener(bin / "xdg-open");
    // The address is written to a ".part" file and then renamed. The test polls for the final
    // name, so once that name exists the file is already complete.
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << ".part' && mv '" << opened.string() << ".part' '"
           << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The directory goes in front, so a lookup of xdg-open finds this script before an installed
  // one; the rest of PATH stays usable.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  Bridge bridge;
  std::vector<std::string> probes;  // on the window's thread only
  // Keeps the arguments of each accepted "probe" event as text: the page's own event adds ["own"],
  // one from the frame would add ["foreign"].
  bridge.OnEvent("probe", [&](const Json& args) { probes.push_back(args.dump()); });
  ShellOptions options;
  options.data_directory = (home.Kelvoran() / "webview").string();

  std::string script_result, script_error, href;
  ShellContext* ctx = nullptr;
  // The startup callback is empty because no App takes part; the page needs only the "probe"
  // handler registered above.
  const auto status = RunWindowFrontEnd(options, bridge, ctx, {}, [&](WindowProbe& probe) {
    probe.RunScript(kGuardScript, [&](bool ok, std::string result) {
      (ok ? script_result : script_error) = result;
      // The navigation was decided once the browser has been asked to open the address.
      struct Wait {
        // State for the timer below. It lives on the heap because it has to outlast the script
        // callback that creates it.
        WindowProbe* probe;
        std::filesystem::path opened;
        std::string* href;
        int left = 500;
      };
      // Polls every 20 ms instead of blocking, so the main loop stays free to handle the
      // navigation. The lambda captures nothing, as a C callback requires, and gets its state
      // through the pointer.
      g_timeout_add(
          20,
          [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            // Gives up after 500 polls, about 500 * 20 ms = 10 s. The steps below then run anyway,
            // so a missing file shows up as a failed expectation and not as a hang.
            if (!std::filesystem::exists(w->opened) && --w->left > 0) return G_SOURCE_CONTINUE;
            // Asked only after the wait, so the answer shows where the page is once the navigation
            // has been decided. The timer is removed right after this call, and the callback frees
            // w when it has closed the window.
            w->probe->RunScript("return location.href;", [w](bool, std::string r) {
              *w->href = r;
              w->probe->Close();
              delete w;
            });
            return G_SOURCE_REMOVE;
          },
          new Wait{&probe, opened, &href});
    });
  });
  // Restored before the fatal assertions, which would leave the function early and keep the
  // changed PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  ASSERT_TRUE(script_error.empty()) << script_error;

  const json r = json::parse(script_result);
  EXPECT_EQ(r["foreignOrigin"], "null");  // the frame really was of another origin
  EXPECT_EQ(r["reply"]["ok"], true);
  // The page posts its own event only after the frame has reported "foreign-done", so the frame's
  // attempts were all made by then. Exactly one entry means none of them was accepted.
  EXPECT_EQ(probes, std::vector<std::string>{R"(["own"])"});

  // The script's result is JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(href, R"("kelvoran-app://main/")");
  std::ifstream in(opened);
  std::stringstream text;
  text << in.rdbuf();
  // The browser gets the full address with its query, while the log checks below want the address
  // without the value of the code.
  EXPECT_EQ(text.str(), "https://example.org/callback?code=secret-code\n");
  EXPECT_TRUE(log.Contains("Navigation refused, opened in the browser")) << log.All();
  EXPECT_TRUE(log.Contains("https://example.org/callback")) << log.All();
  EXPECT_FALSE(log.Contains("secret-code")) << log.All();

  // GLib's messages (GTK's and WebKit's among them) land in our log with their domain.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "a message of the toolkit's");
  EXPECT_TRUE(log.Contains("level=warning msg=\"a message of the toolkit's\" domain=Gtk")) << log.All();
}

// The page waits for "hotkey_pressed" while the test presses the default Ctrl+Enter.
constexpr const char* kHotkeyScript = R"JS(
  for (let i = 0; i < 200 && !document.querySelector('#root')?.children.length; ++i)
    await new Promise(r => setTimeout(r, 25));
  return await new Promise((resolve) => {
    const original = window.__kelvoranBridge.receive;
    window.__kelvoranBridge.receive = (m) => {
      const msg = typeof m === 'string' ? JSON.parse(m) : m;
      if (msg.type === 'event' && msg.name === 'hotkey_pressed') resolve(msg.data);
      original(m);
    };
    window.__kelvoranNative.post(JSON.stringify({type: 'emit', id: 'armed', name: 'armed', data: []}));
  });
)JS";

// Follows a real key press from the X server through the app's hotkey to an event in the page. The
// page sends "armed" only after it has wrapped the receive function, so the press cannot come
// before the page listens.
TEST(Window, AGlobalHotkeyReachesThePage) {
  kelvoran::testing::Xvfb x;
  ASSERT_TRUE(x.Running()) << "Xvfb did not start";
  kelvoran::testing::TempHome home;
  kelvoran::testing::LogCapture log;

  Bridge bridge;
  app::App app(info::AppInfo(info::VersionInfo{"develop", "", ""}), settings::SettingsService());
  app.Bind(bridge);
  // Once the page listens (and the default hotkey is registered), a user presses Ctrl+Enter.
  std::thread presser;
  bridge.OnEvent("armed", [&](const Json&) {
    // The wait and the key press run on a thread of their own, so the event handler returns at
    // once.
    presser = std::thread([&] {
      // The log line is the sign that the hotkey is registered; a key pressed before that would go
      // unnoticed.
      EXPECT_TRUE(log.WaitFor("Горячая клавиша send_message успешно зарегистрирована"));
      EXPECT_EQ(std::system("xdotool key ctrl+Return"), 0);
    });
  });
  ShellOptions options;
  options.data_directory = (home.Kelvoran() / "webview").string();
  std::string result, error;
  ShellContext* ctx = nullptr;
  const auto status = RunWindowFrontEnd(
      options, bridge, ctx, [&](ShellContext& c) { app.Startup(c); },
      [&](WindowProbe& probe) {
        // The script's promise settles only when the hotkey event arrives, so the window stays
        // open until then.
        probe.RunScript(kHotkeyScript, [&](bool ok, std::string r) {
          (ok ? result : error) = r;
          probe.Close();
        });
      });
  // Not joinable if "armed" never came. Otherwise it must be joined before the assertions below
  // can return, since destroying a joinable std::thread terminates the process.
  if (presser.joinable()) presser.join();
  // Runs ahead of the fatal assertions, so the app is shut down even when one of them ends the
  // test.
  app.Shutdown();
  ASSERT_TRUE(status.ok()) << status.error().Message();
  ASSERT_TRUE(error.empty()) << error;
  // The page resolves with the event's whole argument list, so the single object comes wrapped in
  // an array.
  EXPECT_EQ(nlohmann::json::parse(result), nlohmann::json::parse(R"([{"action":"send_message","id":"send_message"}])"));
  EXPECT_TRUE(log.Contains("Горячая клавиша нажата: send_message")) << log.All();
}

}  // namespace
}  // namespace kelvoran::shell
