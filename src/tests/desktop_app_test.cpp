// The shell with a real window and web view (run in an X session of its own): a test page drives the
// bridge and reports what it saw through the command "report".
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/desktop_app.hpp"
#include "platform/embedded_assets.hpp"

namespace orvalstream::platform {
namespace {

using nlohmann::json;

// Runs a DesktopApp on two brotli-compressed embedded files and lets script in the page exercise
// the bridge. A test sets command_ if it needs one, calls start() with a script body, then
// first_report(), which runs the GTK loop until the page has sent JSON back. In between, the
// dispatch hook stores "report" calls in reports_ and passes other names to command_. Refused
// navigations are collected in refused_ and can release a reply parked in waiting_.
std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  // In and out: the capacity going in, the bytes written coming back, to which the string is then
  // cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The page: an inline script (which the content security policy must stop) and the test's script,
// which runs `body` inside an async function with invoke, shell, listen and report at hand.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title>
<script>window.inlineRan = true;</script>
<script src="/app.js"></script>
</head><body>bridge test</body></html>)";

class DesktopAppTest : public ::testing::Test {
 protected:
  using Command = std::function<bool(std::string_view name, std::string args, PageReply reply)>;

  // The body runs inside a try block, so an exception it throws arrives as a "crashed" report and
  // fails first_report() at once instead of after the 60 s wait. A syntax error stops the whole
  // script from running, so nothing is reported then.
  void start(const std::string& body) {
    const std::string script = "(async () => {\n"
                               "  const {invoke, shell, listen} = window.orvalstream;\n"
                               "  const report = (value) => invoke('report', value);\n"
                               "  try {\n" +
                               body +
                               "\n  } catch (error) {\n"
                               "    await report({crashed: String(error)});\n"
                               "  }\n"
                               "})();\n";
    plain_ = {script, kIndex};
    compressed_ = {brotli(plain_[0]), brotli(plain_[1])};
    // Each entry pairs the compressed bytes with the plain size. The path "/app.js" must match the
    // script tag in kIndex.
    files_ = {EmbeddedFile{"/app.js", compressed_[0], plain_[0].size(), "text/javascript"},
              EmbeddedFile{"/index.html", compressed_[1], plain_[1].size(), "text/html"}};
    auto context = build_generated_context(std::make_shared<EmbeddedAssetTable>(files_));
    ASSERT_TRUE(context) << context.error().chain_text();

    ShellHooks hooks;
    hooks.dispatch = [this](DesktopApp&, std::string_view name, std::string args, PageReply reply) {
      if (name == "report") {
        reports_.push_back(json::parse(args));
        // Answered so that the page's "await report(...)" can finish.
        reply.resolve("null");
        return true;
      }
      // False means the name is unknown, which the page sees as "command ... not found". The first
      // operand covers tests that set no command_, since calling an empty std::function throws.
      return command_ && command_(name, std::move(args), std::move(reply));
    };
    hooks.navigation_refused = [this](std::string_view url) {
      refused_.emplace_back(url);
      // Empty when the refusal comes before the page's "wait-for-refusal" call; that command then
      // finds the URL in refused_ and answers itself.
      if (waiting_) waiting_->resolve("true");
    };
    auto app = DesktopApp::create(std::move(*context), std::move(hooks));
    ASSERT_TRUE(app) << app.error().chain_text();
    app_ = std::move(*app);
  }

  // Runs the GTK loop until the condition holds or 60 s pass.
  bool pump_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A tick so that a blocking iteration wakes up to look at the clock.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Tested before the first iteration, so a condition that already holds returns without
    // blocking.
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      held = condition();
    }
    g_source_remove(tick);
    return held;
  }

  // The page's first report.
  json first_report() {
    EXPECT_TRUE(pump_until([&] { return !reports_.empty(); })) << "the page never reported";
    // The ASSERT macros need a void function, so the missing report is handled by an explicit
    // return of a null value.
    if (reports_.empty()) return json();
    // For an array contains() is false, so a list of outcomes passes this check too.
    EXPECT_FALSE(reports_.front().contains("crashed")) << reports_.front().dump();
    return reports_.front();
  }

  // Members are destroyed in reverse order, so these buffers and the state the hooks reach through
  // "this" outlive app_. Keep them declared above it.
  std::vector<std::string> plain_;
  std::vector<std::string> compressed_;
  std::vector<EmbeddedFile> files_;
  std::vector<json> reports_;
  std::vector<std::string> refused_;
  std::optional<PageReply> waiting_;
  Command command_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::jthread> threads_;  // joined before the app goes
};

TEST_F(DesktopAppTest, CallsSettleWithTheirOneAnswer) {
  struct Case {
    const char* call;
    json outcome;
  };
  // Nested braces become an object when every element is a pair starting with a string, otherwise
  // an array: {true, nullptr} is [true, null].
  const std::vector<Case> cases = {
      {"invoke('echo', {a: 1, s: 'x', list: [true, null]})",
       {{"ok", true}, {"value", {{"a", 1}, {"s", "x"}, {"list", {true, nullptr}}}}}},
      {"invoke('echo')", {{"ok", true}, {"value", json::object()}}},
      {"invoke('fail')", {{"ok", false}, {"error", "disk full: /data/a"}, {"type", "string"}}},
      {"invoke('missing')", {{"ok", false}, {"error", "command missing not found"}, {"type", "string"}}},
      {"shell('window', 'set_size', {width: 10})",
       {{"ok", false}, {"error", "window.set_size not allowed"}, {"type", "string"}}},
      {"invoke('twice')", {{"ok", true}, {"value", 1}}},
      {"invoke('never')", {{"ok", false}, {"error", "no answer"}, {"type", "string"}}},
      {"invoke('from-thread')", {{"ok", true}, {"value", "from a worker"}}},
      {"shell('updater', 'check', {channel: 'stable'})", {{"ok", true}, {"value", {"check", {{"channel", "stable"}}}}}},
  };
  std::string body = "const outcomes = [];\nfor (const call of [\n";
  // The {} is the format placeholder, not an empty function body: the third case becomes "() =>
  // invoke('fail'),". The arrow delays each call until the loop reaches it, inside the try block.
  for (const Case& c : cases) body += fmt::format("    () => {},\n", c.call);
  // Recording typeof shows that a rejection carries a plain string and not an Error object.
  body += R"(  ]) {
    try {
      outcomes.push({ok: true, value: await call()});
    } catch (error) {
      outcomes.push({ok: false, error, type: typeof error});
    }
  }
  await report(outcomes);)";

  command_ = [this](std::string_view name, std::string args, PageReply reply) {
    if (name == "echo") return reply.resolve(args), true;
    if (name == "fail") return reply.reject("disk full: /data/a"), true;
    // Only the first answer may reach the page, so the expected value is 1.
    if (name == "twice") {
      reply.resolve("1");
      reply.resolve("2");
      reply.reject("third");
      return true;
    }
    // Claims the command but drops the reply unanswered; the page is expected to get "no answer"
    // rather than wait forever.
    if (name == "never") return true;
    if (name == "from-thread") {
      // The thread holds its own copy of the reply and may answer after this handler has returned.
      // The argument is JSON text, hence the inner quotes.
      threads_.emplace_back([reply] { reply.resolve(R"("from a worker")"); });
      return true;
    }
    return false;
  };
  start(body);
  // Possible only after start() has created app_, and done before first_report() runs the loop.
  // The answer repeats operation and arguments, so the page gets ["check", {"channel": "stable"}].
  app_->register_service("updater", [](std::string_view operation, std::string args, PageReply reply) {
    reply.resolve(json::array({operation, json::parse(args)}).dump());
  });

  const json outcomes = first_report();
  ASSERT_TRUE(outcomes.is_array()) << outcomes.dump();
  // Must hold before the loop, which indexes outcomes by the position in cases.
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call);
    EXPECT_EQ(outcomes[i], cases[i].outcome);
  }
}

TEST_F(DesktopAppTest, ContentSecurityPolicyStopsInlineScripts) {
  // /app.js itself is allowed by 'self', so the report still arrives although the inline script is
  // stopped; inlineRan then stays undefined and compares as false.
  start(R"(const page = await fetch('/');
    await report({inline: window.inlineRan === true, policy: page.headers.get('content-security-policy')});)");
  const json seen = first_report();
  EXPECT_EQ(seen["inline"], false);
  EXPECT_EQ(seen["policy"],
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST_F(DesktopAppTest, NavigationAwayFromTheEmbeddedOriginIsRefused) {
  // The page asks to leave, then reports once the shell has refused: it can only if it is still there.
  command_ = [this](std::string_view name, std::string, PageReply reply) {
    if (name != "wait-for-refusal") return false;
    // Either order is handled: the reply is parked when nothing has been refused yet, and answered
    // at once otherwise.
    if (refused_.empty())
      waiting_ = std::move(reply);
    else
      reply.resolve("true");
    return true;
  };
  // The invoke is deliberately not awaited before the location changes: it settles only after the
  // refusal, so waiting first would block the script.
  start(R"(const refused = invoke('wait-for-refusal');
    location.href = 'https://example.invalid/elsewhere';
    await report({refused: await refused, at: location.href});)");
  const json seen = first_report();
  EXPECT_EQ(seen["at"], "orvalstream://localhost/");
  EXPECT_EQ(refused_, std::vector<std::string>{"https://example.invalid/elsewhere"});
}

TEST_F(DesktopAppTest, MaximizeRoundTripReachesTheResizeListener) {
  // The listener is in place before the first toggle, so that resize is not missed. The waits
  // share one 15 s deadline, well below the 60 s of pump_until(), so a state never reached is
  // still reported as false. Only sizes above the configured 1000 by 650 count as grown.
  start(R"(const sizes = [];
    await listen('resize', (e) => sizes.push(e.payload));
    const deadline = performance.now() + 15000;
    const until = async (check) => {
      while (!(await check()) && performance.now() < deadline) await new Promise(requestAnimationFrame);
      return check();
    };
    const before = await shell('window', 'is_maximized');
    await shell('window', 'toggle_maximize');
    const maximized = await until(() => shell('window', 'is_maximized'));
    const grown = await until(() => sizes.some((s) => s.width > 1000 && s.height > 650));
    await shell('window', 'toggle_maximize');
    const restored = await until(async () => !(await shell('window', 'is_maximized')));
    await report({before, maximized, grown, restored, sizes});)");
  const json seen = first_report();
  EXPECT_EQ(seen["before"], false);
  EXPECT_EQ(seen["maximized"], true);
  EXPECT_EQ(seen["grown"], true) << seen["sizes"].dump();
  EXPECT_EQ(seen["restored"], true);
  ASSERT_NE(app_->window("main"), nullptr);
  // Asks the native window as well, so the result does not rest on the bridge's answer alone.
  EXPECT_FALSE(app_->window("main")->is_maximized());
}

}  // namespace
}  // namespace orvalstream::platform
