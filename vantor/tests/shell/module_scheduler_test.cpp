// The module scheduler with small recording modules: which calls each switch and close makes,
// in which order, which module ends current, and the click statistics it writes to the
// reporter's user-action file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reporter/user_action_file.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "temp_dir.h"
#include "uac_reader.h"

namespace {

// Drives the scheduler with six fake modules and compares the exact sequence of calls it makes.
// Recorder<M> supplies the table of functions for module M; nearly all of them append a line to
// g_calls, and the arrays below decide what they answer. The fixture resets this shared state,
// registers the modules, points the click statistics at a file in a temporary folder and only then
// creates the scheduler. Tests switch and close modules, clearing g_calls between steps so that
// each comparison covers one step.
std::vector<std::string> g_calls;
// These three arrays are indexed by module id and hold what the recorder answers, 0 for success.
// The call is recorded before it answers, so a failing call shows in g_calls as well.
int32_t g_fail_activate[APP_MODULE_COUNT];
int32_t g_fail_inactivate[APP_MODULE_COUNT];
int32_t g_fail_init[APP_MODULE_COUNT];
// When 1, the LAN library claims to remember a PC, and showing it also creates the file list.
int32_t g_lan_remembers = 0;
// Only the addresses are used: they give each module an instance pointer of its own that is not
// null.
int32_t g_instances[APP_MODULE_COUNT];
std::vector<int32_t> g_saved_seen;  // the cloud's saved word as its inactivate saw it

int32_t title_bar(int32_t show) {
  g_calls.push_back("title_bar " + std::to_string(show));
  return 0;
}

// The table holds plain function pointers and the calls carry no module id, so the id is a
// template argument and each module gets its own set of functions. A "+" in the recorded name
// means that the parameter was not null: "activate+ 3" and "activate 3" are different calls.
template <int M>
struct Recorder {
  static std::string tag(const char *what) { return std::string(what) + " " + std::to_string(M); }
  static int32_t create(void **instance) {
    g_calls.push_back(tag("create"));
    *instance = &g_instances[M];
    return 0;
  }
  static int32_t init(void *) {
    g_calls.push_back(tag("init"));
    return g_fail_init[M];
  }
  static int32_t uninit(void *) {
    g_calls.push_back(tag("uninit"));
    return 0;
  }
  static int32_t destroy(void *) {
    g_calls.push_back(tag("destroy"));
    return 0;
  }
  static int32_t activate(void *, void *parameter) {
    g_calls.push_back(tag(parameter != nullptr ? "activate+" : "activate"));
    return g_fail_activate[M];
  }
  static int32_t inactivate(void *, void *parameter) {
    if (M == APP_MODULE_CLOUD && parameter != nullptr) {
      // The word is copied during the call, so the test sees the value as it stood at that moment.
      g_saved_seen.push_back(*static_cast<int32_t *>(parameter));
    }
    g_calls.push_back(tag(parameter != nullptr ? "inactivate+" : "inactivate"));
    return g_fail_inactivate[M];
  }
  static int32_t activity(void *, int32_t show_hosts, int32_t) {
    g_calls.push_back("lan_activity " + std::to_string(show_hosts));
    return 0;
  }
  static int32_t filelist_exit(void *, int32_t, int32_t) {
    g_calls.push_back("lan_filelist_exit");
    return 0;
  }
  static int32_t filelist_create(void *, int32_t) {
    g_calls.push_back("lan_filelist_create");
    return 0;
  }
  // Asked without being recorded, so the question never appears in an expected call list.
  static int32_t remember(void *) { return g_lan_remembers; }
  // The table is filled by position. Several neighbours have the same signature, such as init,
  // uninit and destroy, so a swapped pair would compile and only show as wrong call lists.
  static constexpr APP_MODULE_OPS ops{create,          init,       uninit,   destroy,
                                      activate,        inactivate, activity, filelist_exit,
                                      filelist_create, remember};
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_saved_seen.clear();
    g_lan_remembers = 0;
    memset(g_fail_activate, 0, sizeof g_fail_activate);
    memset(g_fail_inactivate, 0, sizeof g_fail_inactivate);
    memset(g_fail_init, 0, sizeof g_fail_init);
    // Written out one by one because a template argument must be a constant, which a loop variable
    // is not.
    app_module_scheduler_register_module(1, &Recorder<1>::ops);
    app_module_scheduler_register_module(2, &Recorder<2>::ops);
    app_module_scheduler_register_module(3, &Recorder<3>::ops);
    app_module_scheduler_register_module(4, &Recorder<4>::ops);
    app_module_scheduler_register_module(5, &Recorder<5>::ops);
    app_module_scheduler_register_module(6, &Recorder<6>::ops);
    app_module_scheduler_set_title_bar(title_bar);
    // The reporter gets its folder before the statistics are routed to it, so clicks() finds the
    // file "uac" in dir_.
    ASSERT_EQ(reporter_init(dir_.path().c_str(), int32_t(dir_.path().size())), 0);
    stat_set_reporter(reporter_mobile_user_action_to_file);
    ASSERT_EQ(app_module_scheduler_create(&s_), 0);
  }
  void TearDown() override {
    app_module_scheduler_uninit(s_);
    app_module_scheduler_destroy(s_);
    // The modules stay registered until the scheduler is gone, since its uninit and destroy may
    // still call them.
    for (int m = 1; m < APP_MODULE_COUNT; ++m) app_module_scheduler_register_module(m, nullptr);
    app_module_scheduler_set_title_bar(nullptr);
    stat_set_reporter(nullptr);
    reporter_init("", 0);
  }
  int32_t current() {
    // -1 is no module id, so a failing read shows in the comparison.
    int32_t id = -1;
    app_module_scheduler_get_current_module(s_, &id);
    return id;
  }
  // The browse module current after a start from module 0, the calls forgotten.
  void start_on_browse() {
    ASSERT_EQ(app_module_scheduler_switch(s_, 2, 0, nullptr, nullptr, 0, 0), 0);
    g_calls.clear();
  }
  std::vector<shelltest::UacRecord> clicks() { return shelltest::read_uac(dir_.file("uac")); }

  qvtest::TempDir dir_;
  app_module_scheduler *s_ = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(SchedulerTest, BrowseToPlayerAndBackWritesTheClicks) {
  ASSERT_EQ(app_module_scheduler_switch(s_, 2, 0, nullptr, nullptr, 0, 0), 0);
  // Module 2 is created without an init, unlike module 3 below. The switch passes a null
  // parameter, yet browse is activated with one, which the scheduler supplies itself.
  EXPECT_EQ(g_calls, (Calls{"create 2", "activate+ 2", "title_bar 1"}));
  EXPECT_TRUE(clicks().empty());  // a switch from module 0 reports nothing
  g_calls.clear();
  int32_t word = 77;
  int param = 0;
  // After the handle come the module to show, the one being left, the word to save, the
  // activation's parameter, whether to free the one being left, and the module a later close
  // returns to.
  ASSERT_EQ(app_module_scheduler_switch(s_, 3, 2, &word, &param, 0, 2), 0);
  // The new module is activated before the old one is deactivated, so a failing activation leaves
  // the old one untouched.
  EXPECT_EQ(g_calls, (Calls{"create 3", "init 3", "activate+ 3", "inactivate+ 2"}));
  EXPECT_EQ(current(), 3);
  EXPECT_EQ(s_->_modules[3]._saved_word, 77);
  auto records = clicks();
  ASSERT_EQ(records.size(), 1u);
  // Four 32-bit words, low byte first: 0x65 is 101, the next reads 0x04010203, and the last two
  // are 0. The length is given because the text holds zero bytes.
  EXPECT_EQ(records[0].payload, std::string("\x65\0\0\0\x03\x02\x01\x04\0\0\0\0\0\0\0\0", 16));
  g_calls.clear();
  // The free flag is 1, so the player is uninitialised and destroyed. Module 2 kept its instance
  // and is only activated again.
  ASSERT_EQ(app_module_scheduler_close(s_, 3, 1, 0), 0);
  EXPECT_EQ(g_calls, (Calls{"inactivate 3", "uninit 3", "destroy 3", "activate+ 2"}));
  EXPECT_EQ(current(), 2);
  records = clicks();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(shelltest::le32(records[1].payload, 4), 0x04020302);
  EXPECT_EQ(records[1].source, 201);
  EXPECT_EQ(records[1].action, 1);
}

struct CloseCase {
  const char *name;
  int32_t module;
  int32_t return_to;  // recorded by the switch
  // 1 adds uninit and destroy after the deactivation.
  int32_t free_flag;
  // 1 makes the close deactivate the module without activating another, and the closed one stays
  // current.
  int32_t no_return;
  int32_t expect_current;
  Calls expect_calls;
};

// Each case opens a module from browse with a recorded return and then closes it. A recorded 0
// leads to module 2, and the LAN library, 5, goes to 2 even with 3 recorded. Returning to 1 makes
// it current without a call to it. In the cloud case the player was never shown, so the close has
// to create and initialise it first.
TEST_F(SchedulerTest, TableOfCloses) {
  const CloseCase cases[] = {
      {"return_to_0_means_2", 4, 0, 0, 0, 2, {"inactivate 4", "activate+ 2"}},
      {"freed_local", 4, 2, 1, 0, 2, {"inactivate 4", "uninit 4", "destroy 4", "activate+ 2"}},
      {"no_return_keeps_current", 4, 2, 0, 1, 4, {"inactivate 4"}},
      {"cloud_back_to_player", 6, 3, 1, 0, 3, {"inactivate 6", "create 3", "init 3", "activate 3"}},
      {"lan_always_to_browse", 5, 3, 0, 0, 2, {"lan_activity 0", "activate+ 2"}},
      {"return_to_loading_not_activated", 4, 1, 0, 0, 1, {"inactivate 4"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a scheduler without instances or recorded returns. The framework's own
    // TearDown then cleans up after the last case.
    TearDown();
    SetUp();
    start_on_browse();
    ASSERT_EQ(app_module_scheduler_switch(s_, c.module, 2, nullptr, nullptr, 0, c.return_to), 0);
    // Forgets the calls of the switch, so the expected lists hold those of the close alone.
    g_calls.clear();
    EXPECT_EQ(app_module_scheduler_close(s_, c.module, c.free_flag, c.no_return), 0);
    EXPECT_EQ(g_calls, c.expect_calls);
    EXPECT_EQ(current(), c.expect_current);
  }
}

TEST_F(SchedulerTest, FailuresChangeNothingOrKeepTheOldModule) {
  start_on_browse();
  // A failing activation: nothing recorded, the browse module stays current and active.
  g_fail_activate[3] = 9;
  EXPECT_EQ(app_module_scheduler_switch(s_, 3, 2, nullptr, nullptr, 0, 2), 9);
  // Module 3 keeps the instance that was created and initialised here, which is why the second try
  // below records neither create nor init.
  EXPECT_EQ(g_calls, (Calls{"create 3", "init 3", "activate 3"}));
  EXPECT_EQ(current(), 2);
  EXPECT_EQ(s_->_modules[3]._return_to, 0);
  g_calls.clear();
  // A failing deactivation of the replaced module: the new one is active but not current.
  g_fail_activate[3] = 0;
  g_fail_inactivate[2] = 7;
  // The free flag is 1, but the deactivation of module 2 answers 7 and it is not freed: no uninit
  // or destroy follows.
  EXPECT_EQ(app_module_scheduler_switch(s_, 3, 2, nullptr, nullptr, 1, 2), 7);
  EXPECT_EQ(g_calls, (Calls{"activate 3", "inactivate+ 2"}));
  EXPECT_EQ(current(), 2);
  g_calls.clear();
  // An init failing on first use destroys the new instance; the next switch tries anew.
  g_fail_init[4] = 5;
  EXPECT_EQ(app_module_scheduler_switch(s_, 4, 2, nullptr, nullptr, 0, 2), 5);
  // There is no uninit, because the init never succeeded.
  EXPECT_EQ(g_calls, (Calls{"create 4", "init 4", "destroy 4"}));
  EXPECT_EQ(s_->_modules[4]._instance, nullptr);
  // Ids outside the table and modules not registered answer -1 and change nothing.
  g_calls.clear();
  EXPECT_EQ(app_module_scheduler_switch(s_, 7, 2, nullptr, nullptr, 0, 2), -1);
  EXPECT_EQ(app_module_scheduler_switch(s_, 3, 9, nullptr, nullptr, 0, 2), -1);
  EXPECT_EQ(app_module_scheduler_close(s_, 0, 0, 0), -1);
  // Takes module 6 out of the table, so a valid id without functions can be tried both as a switch
  // target and for a close.
  app_module_scheduler_register_module(6, nullptr);
  EXPECT_EQ(app_module_scheduler_switch(s_, 6, 2, nullptr, nullptr, 0, 2), -1);
  EXPECT_EQ(app_module_scheduler_close(s_, 6, 0, 0), -1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(current(), 2);
}

TEST_F(SchedulerTest, LanLibraryCloudWordAndBrowseState) {
  start_on_browse();
  int dialogs = 0;
  // The destroyer is a plain function pointer, so the lambda may not capture; it reaches the local
  // count through this static pointer. The destroyer is taken out again further down, before the
  // count goes out of scope.
  static int *counter = nullptr;
  counter = &dialogs;
  app_module_scheduler_set_dialog_destroyer([] { ++*counter; });
  g_lan_remembers = 1;
  ASSERT_EQ(app_module_scheduler_switch(s_, 5, 2, nullptr, nullptr, 0, 2), 0);
  // The LAN library gets neither init nor activate; its own activity call takes their place, and
  // the file list follows because a PC is remembered.
  EXPECT_EQ(g_calls, (Calls{"create 5", "lan_activity 0", "lan_filelist_create", "inactivate+ 2"}));
  EXPECT_EQ(s_->_modules[5]._return_to, 0);  // nothing recorded for the LAN library
  g_calls.clear();
  int32_t word = 0x1234;
  ASSERT_EQ(app_module_scheduler_switch(s_, 6, 5, &word, nullptr, 0, 5), 0);
  // Leaving the LAN library closes its file list instead of calling inactivate.
  EXPECT_EQ(g_calls, (Calls{"create 6", "init 6", "activate 6", "lan_filelist_exit"}));
  g_calls.clear();
  // The cloud is left with the free flag set. Its inactivate receives the word saved by the
  // previous switch, and its instance survives.
  ASSERT_EQ(app_module_scheduler_switch(s_, 4, 6, nullptr, nullptr, 1, 6), 0);
  EXPECT_EQ(g_saved_seen, (std::vector<int32_t>{0x1234}));
  EXPECT_NE(s_->_modules[6]._instance, nullptr);  // the cloud pages are never freed
  // One call for each of the three switches made since the destroyer was set.
  EXPECT_EQ(dialogs, 3);
  app_module_scheduler_set_dialog_destroyer(nullptr);
  // Closing back to the LAN library reopens the remembered PC's file list.
  g_calls.clear();
  // The returns were recorded by the switches: 4 goes back to 6, and 6 goes back to 5.
  ASSERT_EQ(app_module_scheduler_close(s_, 4, 0, 0), 0);
  ASSERT_EQ(app_module_scheduler_close(s_, 6, 0, 0), 0);
  EXPECT_EQ(g_calls, (Calls{"inactivate 4", "activate 6", "inactivate 6", "lan_filelist_create"}));
  EXPECT_EQ(current(), 5);

  // The browse state lives in the scheduler across a free of the browse module.
  app_main_param_data *state = nullptr;
  // This pointer leads to the scheduler's own state, so the writes below change it in place; the
  // later call without _ptr fills a copy.
  ASSERT_EQ(app_module_scheduler_get_app_main_param_data_ptr(s_, &state), 0);
  state->_kind = 4;
  state->_main._channel_states = calloc(4, 16);
  // The free flag destroys the browse instance, and the kind 4 must still be readable afterwards.
  ASSERT_EQ(app_module_scheduler_switch(s_, 3, 2, nullptr, nullptr, 1, 2), 0);
  EXPECT_EQ(s_->_modules[2]._instance, nullptr);
  app_main_param_data copy{};
  ASSERT_EQ(app_module_scheduler_get_app_main_param_data(s_, &copy), 0);
  EXPECT_EQ(copy._kind, 4);
  int32_t module = 0;
  EXPECT_EQ(app_module_scheduler_get_current_module(s_, nullptr), 1624);
  EXPECT_EQ(app_module_scheduler_get_current_module(nullptr, &module), 1624);
}

// A switch to the module already shown (a second play request while the player shows): the shown
// one is deactivated before the new activation and not after it, and it stays current.
TEST_F(SchedulerTest, ASwitchToTheShownModuleDeactivatesItFirst) {
  start_on_browse();
  int param = 0;
  ASSERT_EQ(app_module_scheduler_switch(s_, 3, 2, nullptr, &param, 0, 2), 0);
  g_calls.clear();
  // The free flag is set here too, but the module being left is the one being shown, so freeing it
  // would destroy the instance about to be activated.
  ASSERT_EQ(app_module_scheduler_switch(s_, 3, 3, nullptr, &param, 1, 2), 0);
  EXPECT_EQ(g_calls, (Calls{"inactivate 3", "activate+ 3"}));  // nor freed
  EXPECT_EQ(current(), 3);
  g_calls.clear();
  // The second switch recorded 2 as the return as well, so the close leads to browse and not to
  // the player itself.
  ASSERT_EQ(app_module_scheduler_close(s_, 3, 0, 0), 0);
  EXPECT_EQ(g_calls, (Calls{"inactivate 3", "activate+ 2"}));
}

}  // namespace
