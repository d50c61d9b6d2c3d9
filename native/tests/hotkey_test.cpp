// Global hotkeys: the key names, and the service on a private X server with
// keys pressed by xdotool (another X client, as a user's keyboard would be).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "hotkey/hotkey_service.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace kelvoran::hotkey {
namespace {

using platform::KeyCombination;

// The table fixes how key names are read. Modifier names merge into a bit set, so repeats and
// synonyms such as Win, Cmd and Meta collapse into one bit. When several main keys are given the
// last one wins, so A, B, Ctrl gives B. In the last row the lower-case ctrl is not taken as a
// modifier, which leaves Shift alone.
TEST(HotkeyKeys, NamesBecomeModifiersAndOneMainKey) {
  const struct {
    std::vector<std::string> keys;
    unsigned modifiers;
    const char* key;
  } cases[] = {
      {{"Ctrl", "Shift", "m"}, platform::kModControl | platform::kModShift, "M"},
      {{"A", "B", "Ctrl"}, platform::kModControl, "B"},
      {{"Ctrl", "Ctrl", "Enter"}, platform::kModControl, "Enter"},
      {{"Win", "Cmd", "Meta", "Alt", "F12"}, platform::kModSuper | platform::kModAlt, "F12"},
      {{"ArrowLeft"}, 0, "Left"},
      {{"ctrl", "Shift", "7"}, platform::kModShift, "7"},  // names other than single letters keep their case
  };
  for (const auto& c : cases) {
    auto parsed = ParseKeys(c.keys);
    ASSERT_TRUE(parsed.ok()) << KeyList(c.keys);
    EXPECT_EQ(parsed->modifiers, c.modifiers) << KeyList(c.keys);
    EXPECT_EQ(parsed->key, c.key) << KeyList(c.keys);
  }
  // Backspace does not count as a main key for the parser, so the list holds nothing but a
  // modifier. The key list appears twice in the message because the outer error wraps an inner
  // one.
  auto none = ParseKeys({"Ctrl", "Backspace"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "ошибка парсинга клавиш [Ctrl Backspace]: не найдена основная клавиша в [Ctrl Backspace]");
}

TEST(HotkeyKeys, DefinitionsRoundTripAndAWrongTypeSpoilsTheList) {
  const auto list = DefaultHotkeys();
  // Comparing the dumped text also fixes the order of the fields, which a comparison of parsed
  // objects would not.
  EXPECT_EQ(ToJson(list).dump(),
            R"([{"id":"send_message","name":"Отправить сообщение","keys":["Ctrl","Enter"],"action":"send_message","enabled":true}])");
  EXPECT_EQ(*FromJson(nlohmann::json::parse(ToJson(list).dump())), list);
  // Unknown fields are ignored and absent ones are allowed, but a field of the wrong type, as
  // below, fails the whole list instead of dropping one entry.
  EXPECT_EQ(FromJsonText(R"([{"id":"x","other":1}])")->front().ID, "x");
  EXPECT_TRUE(FromJsonText("[]")->empty());
  EXPECT_FALSE(FromJsonText(R"([{"id":"x","enabled":"yes"}])").ok());
  EXPECT_FALSE(FromJsonText(R"([{"keys":["Ctrl",1]}])").ok());
  EXPECT_FALSE(FromJsonText("{").ok());
}

// The service on a private X server; keys come from xdotool.
class HotkeysOnX : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no keys are pressed on a
  // missing server.
  void SetUp() override {
    ASSERT_TRUE(x_.Running()) << "Xvfb did not start";
  }

  // Returns once xdotool has exited, which says that the key was sent, not that the service has
  // handled it. Callers therefore wait for an event or a log line.
  void Press(const std::string& keys) {
    const std::string command = "xdotool key " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  bool WaitForLog(const std::string& text) { return log_.WaitFor(text); }
  // Hands out a copy made under the lock, as the callback may add an event while the test is
  // reading.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `n` events have arrived.
  bool WaitForEvents(std::size_t n) {
    return kelvoran::testing::Eventually([&] { return Events().size() >= n; });
  }
  std::unique_ptr<HotkeyService> Service() {
    // The callback keeps a pointer to the fixture, so the service must be gone before the fixture
    // is. The tests hold it in a local variable, which ends first.
    return std::make_unique<HotkeyService>(settings_, [this](const std::string& name, const nlohmann::ordered_json& data) {
      std::lock_guard lock(mu_);
      events_.push_back(name + " " + data.dump());
    });
  }

  kelvoran::testing::Xvfb x_;
  kelvoran::testing::TempHome home_;
  kelvoran::testing::LogCapture log_;
  settings::SettingsService settings_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(HotkeysOnX, RegisteredCombinationsActAndTheOthersAreLoggedAndSkipped) {
  // Another program holds Ctrl+Alt+K before we start.
  auto other = platform::GlobalHotkeys::Open();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // X grants a key combination to one client at a time, so while `other` lives, to the end of the
  // test, the service cannot get the entry named taken.
  ASSERT_TRUE((*other)->Register(KeyCombination{platform::kModControl | platform::kModAlt, "K"}, [] {}).ok());

  const std::vector<HotkeyConfig> list = {
      {"send_message", "Отправить", {"Ctrl", "Enter"}, "send_message", true},
      {"m", "M", {"Ctrl", "Shift", "m"}, "send_message", true},
      {"bad", "Bad", {"Ctrl", "Backspace"}, "send_message", true},
      {"taken", "Taken", {"Ctrl", "Alt", "k"}, "send_message", true},
      {"off", "Off", {"Ctrl", "Alt", "j"}, "send_message", false},
      {"del", "Delete all", {"Ctrl", "Alt", "d"}, "delete_all_messages", true},
  };
  ASSERT_TRUE(settings_.SetSetting("hotkeys", nlohmann::json(ToJson(list))).ok());
  auto service = Service();
  ASSERT_TRUE(service->Initialize().ok());
  // Entry del comes last in the list, so its line is the one to wait for; the checks below then
  // read the log without waiting.
  ASSERT_TRUE(WaitForLog("Горячая клавиша del успешно зарегистрирована: [Ctrl Alt d]")) << log_.All();

  EXPECT_TRUE(log_.Contains("Регистрируем 6 горячих клавиш")) << log_.All();
  EXPECT_TRUE(log_.Contains("Горячая клавиша m зарегистрирована: [Ctrl Shift m]")) << log_.All();
  EXPECT_TRUE(log_.Contains("Ошибка регистрации горячей клавиши bad: ошибка парсинга клавиш [Ctrl Backspace]: "
                            "не найдена основная клавиша в [Ctrl Backspace]"))
      << log_.All();
  EXPECT_TRUE(log_.Contains("Ошибка регистрации горячей клавиши taken: ошибка регистрации горячей клавиши taken: "))
      << log_.All();
  EXPECT_FALSE(log_.Contains("Горячая клавиша off")) << log_.All();

  Press("ctrl+Return");
  ASSERT_TRUE(WaitForEvents(1));
  Press("ctrl+m");        // not a combination of ours
  Press("ctrl+alt+j");    // disabled
  Press("ctrl+alt+d");    // an action the native side does not know
  // The unknown action sends no event, so its log line is the sign that this press, and the two
  // sent before it, have had their turn.
  ASSERT_TRUE(WaitForLog("Неизвестное действие горячей клавиши: delete_all_messages")) << log_.All();
  Press("ctrl+shift+m");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(Events(), (std::vector<std::string>{R"(hotkey_pressed {"action":"send_message","id":"send_message"})",
                                                R"(hotkey_pressed {"action":"send_message","id":"m"})"}));
  EXPECT_TRUE(log_.Contains("Горячая клавиша нажата: send_message")) << log_.All();
  EXPECT_TRUE(log_.Contains("Горячая клавиша нажата: del")) << log_.All();
}

TEST_F(HotkeysOnX, AnUpdateLetsTheOldCombinationsGo) {
  auto service = Service();
  ASSERT_TRUE(service->Initialize().ok());
  ASSERT_TRUE(WaitForLog("Горячая клавиша send_message успешно зарегистрирована: [Ctrl Enter]")) << log_.All();
  // The default list was stored when there was none.
  EXPECT_EQ(nlohmann::json::parse(*settings_.GetSetting("hotkeys")), nlohmann::json::parse(ToJson(DefaultHotkeys()).dump()));

  ASSERT_TRUE(service->UpdateHotkeys({{"new", "New", {"Ctrl", "Alt", "n"}, "send_message", true}}).ok());
  ASSERT_TRUE(WaitForLog("Горячая клавиша new зарегистрирована: [Ctrl Alt n]")) << log_.All();
  // The old combination is pressed first: if it were still held, its event would come ahead of the
  // new one and break the exact comparison below.
  Press("ctrl+Return");
  Press("ctrl+alt+n");
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(Events(), std::vector<std::string>{R"(hotkey_pressed {"action":"send_message","id":"new"})"});
  EXPECT_EQ(service->GetHotkeys().front().ID, "new");

  // An empty list lets everything go and is stored as such.
  ASSERT_TRUE(service->UpdateHotkeys({}).ok());
  EXPECT_EQ(*settings_.GetSetting("hotkeys"), "[]");
}

}  // namespace
}  // namespace kelvoran::hotkey
