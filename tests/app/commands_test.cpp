// The dispatcher: exact argument decoding, the answer and rejection shapes, where bodies
// run, and the registry's name matching.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.hpp"

namespace tq::commands {
namespace {

// Takes one argument of each kind the Decode tests need, with `id` first so that its failure is
// reported ahead of the others. Those tests hand the command straight to decode_args, so the body
// never runs there.
Command probe() {
  Command c;
  c.name = "probe";
  c.mode = Mode::sync;
  c.args = {text("id"),     opt_text("lang"),   integer("n"),       opt_integer("m"), unsigned_int("u"),
            u32("small"),   boolean("flag"),    any("payload"),     texts("ids"),
            records("slides", [](const Json& o) -> Status {
              // The contains() check has to come first, because reading a missing key from a const
              // object is undefined. The decoder puts the element's position in front of this
              // text, so {"t_ms":"x"} ends up as "element 0: `t_ms`: expected an integer".
              if (!o.contains("t_ms") || !o["t_ms"].is_number_integer()) return make_error("`t_ms`: expected an integer");
              return ok();
            })};
  c.body = [](Ctx&, const Args&) { return Outcome::resolve(nullptr); };
  return c;
}

// Arguments that probe accepts as they stand, so a case that alters one key can fail only for that
// key. The optional `lang` and `m` are left out, and `small` already sits on the largest 32-bit
// value.
Json good() {
  return Json::parse(R"({"id":"a","n":-5,"u":7,"small":4294967295,"flag":true,"payload":{"x":[1]},
                         "ids":["x","y"],"slides":[{"t_ms":1,"text":"s"}]})");
}

// Each row changes one key of a fresh good() and looks for `error` anywhere in the message, so a
// row may give the whole sentence or just the part it is about.
TEST(Decode, AcceptsAndRejectsByTypeAndPresence) {
  struct Case {
    const char* what;
    const char* key;
    Json value;  // discarded when `remove`
    bool remove;
    const char* error;  // nullptr: accepted
  };
  // Edge numbers are parsed from text so that they get the type real input would have.
  // 9223372036854775807 parses as an unsigned number and must still pass as signed, while one more
  // must not. 2.0 parses as floating point and is refused although its value is whole.
  const Case cases[] = {
      {"all present", "id", "a", false, nullptr},
      {"optional absent", "lang", nullptr, true, nullptr},
      {"optional null", "lang", nullptr, false, nullptr},
      {"optional of wrong type", "lang", 3, false, "invalid args `lang` for command `probe`: expected text, found an integer"},
      {"required missing", "id", nullptr, true, "invalid args `id` for command `probe`: missing required key `id`"},
      {"required null", "id", nullptr, false, "invalid args `id` for command `probe`: expected text, found null"},
      {"text as number", "id", 1, false, "expected text, found an integer"},
      {"integer with fraction", "n", 1.5, false, "expected a signed 64-bit integer, found a number with a fraction"},
      {"integer written with .0", "n", Json::parse("2.0"), false, "found a number with a fraction"},
      {"integer as text", "n", "3", false, "expected a signed 64-bit integer, found text"},
      {"integer at i64 max", "n", Json::parse("9223372036854775807"), false, nullptr},
      {"integer above i64", "n", Json::parse("9223372036854775808"), false, "expected a signed 64-bit integer"},
      {"unsigned negative", "u", -1, false, "expected an unsigned 64-bit integer, found an integer"},
      {"unsigned at u64 max", "u", Json::parse("18446744073709551615"), false, nullptr},
      {"u32 above range", "small", Json::parse("4294967296"), false, "expected an unsigned 32-bit integer"},
      {"boolean as 1", "flag", 1, false, "expected a boolean, found an integer"},
      {"any takes null", "payload", nullptr, false, nullptr},
      {"any still required", "payload", nullptr, true, "invalid args `payload` for command `probe`: missing required key `payload`"},
      {"any takes a string", "payload", "x", false, nullptr},
      {"array as text", "ids", "x", false, "expected an array, found text"},
      {"array element wrong", "ids", Json::array({"x", 2}), false, "element 1: expected text, found an integer"},
      {"empty array", "ids", Json::array(), false, nullptr},
      {"record element not object", "slides", Json::array({1}), false, "element 0: expected an object, found an integer"},
      {"record field wrong", "slides", Json::parse(R"([{"t_ms":"x"}])"), false, "element 0: `t_ms`: expected an integer"},
  };
  Command c = probe();
  for (const Case& k : cases) {
    Json args = good();
    // Removing a key and setting it to null are different inputs. An optional argument takes both,
    // `any` takes null but not absence, and a required text refuses each with its own message.
    if (k.remove) args.erase(k.key);
    else args[k.key] = k.value;
    Status st = decode_args(c, args);
    if (!k.error) {
      EXPECT_TRUE(st.ok()) << k.what << ": " << (st.ok() ? "" : st.error().message());
    } else {
      // Stops the test here, since the next line reads an error that only a failed status has.
      ASSERT_FALSE(st.ok()) << k.what;
      EXPECT_NE(st.error().message().find(k.error), std::string::npos) << k.what << ": " << st.error().message();
    }
  }
}

// Two faults are planted, a missing `id` and a text in `n`. As `id` comes earlier in probe's list,
// its message is the one that must come back.
TEST(Decode, StopsAtTheFirstFailureInListOrderAndNeedsAnObject) {
  Command c = probe();
  Json args = good();
  args.erase("id");
  args["n"] = "x";
  Status st = decode_args(c, args);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("`id`"), std::string::npos);
  EXPECT_FALSE(decode_args(c, Json::array()).ok());
  // A null body will do, because decoding looks only at the argument list.
  Command none{"none", Mode::sync, {}, nullptr};
  EXPECT_TRUE(decode_args(none, Json::object()).ok());
  EXPECT_TRUE(decode_args(none, Json{{"extra", 1}}).ok()) << "unknown keys are ignored";
}

// Reads good() directly, without decode_args in front; the accessors rely on the types already
// being right.
TEST(Decode, AccessorsReadWhatWasDecoded) {
  Json a = good();
  Args args(a);
  EXPECT_EQ(args.text("id"), "a");
  EXPECT_EQ(args.opt_text("lang"), std::nullopt);
  EXPECT_EQ(args.integer("n"), -5);
  EXPECT_EQ(args.unsigned_int("u"), 7u);
  EXPECT_EQ(args.texts("ids"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(args.boolean("flag"));
}

// Covers a plain value, an error turned into text and a rejection that carries an object. `call`
// posts the dispatch to the fixture's main loop and blocks the test's thread until the answer is
// in.
TEST(Dispatch, AnswersShapesAndRunsBodiesWhereTheyBelong) {
  test::TempHome home;
  Registry r;
  // Written inside the bodies and read here after `call` has returned; waiting on the future
  // orders the two.
  std::thread::id sync_thread, async_thread;
  r.add({"sync_ok", Mode::sync, {integer("n")}, [&](Ctx&, const Args& a) {
           sync_thread = std::this_thread::get_id();
           return Outcome::resolve(a.integer("n") * 2);
         }});
  r.add({"async_err", Mode::async, {}, [&](Ctx&, const Args&) {
           async_thread = std::this_thread::get_id();
           return from(Result<Json>(make_error("inner cause").context("outer message")));
         }});
  r.add({"async_obj", Mode::async, {}, [](Ctx&, const Args&) {
           return Outcome::reject(Json{{"code", "busy"}, {"message", "a recording is running"}});
         }});
  test::TestApp t(std::move(r));
  auto call = [&](const std::string& name, Json args) {
    // Shared because a promise cannot be copied, and because the reply of an asynchronous command
    // can arrive after the posted function has ended.
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    std::promise<bool> handled;
    auto hf = handled.get_future();
    t.main.post([&, p, name, args]() mutable {
      handled.set_value(dispatch_command(t.app->registry(), *t.app, name, std::move(args),
                                         [p](Outcome o) { p->set_value(std::move(o)); }));
    });
    bool h = hf.get();
    // The reply is awaited only if the name was handled. For an unknown name an empty Outcome
    // takes its place, so the test does not wait for an answer.
    return std::make_pair(h, h ? f.get() : Outcome{});
  };

  auto [h1, o1] = call("sync_ok", Json{{"n", 21}});
  EXPECT_TRUE(h1);
  EXPECT_TRUE(o1.ok);
  EXPECT_EQ(o1.value, 42);
  EXPECT_EQ(sync_thread, t.loop.get_id()) << "synchronous bodies run on the main thread";

  auto [h2, o2] = call("async_err", Json::object());
  EXPECT_FALSE(o2.ok);
  EXPECT_EQ(o2.value, "outer message") << "only the outermost message crosses";
  EXPECT_NE(async_thread, t.loop.get_id());

  auto [h3, o3] = call("async_obj", Json::object());
  EXPECT_EQ(o3.value, (Json{{"code", "busy"}, {"message", "a recording is running"}}));

  // The fraction fails in decoding, and that failure reaches the caller through the same reply as
  // a body's own rejection.
  auto [h4, o4] = call("sync_ok", Json{{"n", 1.5}});
  EXPECT_FALSE(o4.ok);
  EXPECT_EQ(sync_thread, t.loop.get_id());

  // The arguments lack the required `n` as well, yet the result is "not handled" rather than a
  // rejection: the name is looked up before anything is decoded. The next line shows that a prefix
  // of a name does not match either.
  EXPECT_FALSE(call("SYNC_OK", Json::object()).first) << "names compare case-sensitively";
  EXPECT_FALSE(call("sync_o", Json::object()).first);
}

// The command exists but the app has no state, so the reply must still be called, with a failure.
// If it were dropped, the wait on the future would never end.
TEST(Dispatch, RejectsBeforeTheStateExists) {
  test::TempHome home;
  Registry r;
  r.add({"x", Mode::sync, {}, [](Ctx&, const Args&) { return Outcome::resolve(1); }});
  test::TestApp t(std::move(r), /*with_state=*/false);
  std::promise<Outcome> p;
  t.main.post([&] { dispatch_command(t.app->registry(), *t.app, "x", Json::object(), [&](Outcome o) { p.set_value(o); }); });
  EXPECT_FALSE(p.get_future().get().ok);
}

TEST(Registry, SystemRamRoundsDownToWholeGiB) {
  EXPECT_EQ(ram_gb_from_bytes(16ull << 30), 16u);
  // One byte short of 24 GiB gives 23, so a partial GiB is dropped and not rounded to the nearest.
  EXPECT_EQ(ram_gb_from_bytes((24ull << 30) - 1), 23u);
  EXPECT_EQ(ram_gb_from_bytes(0), 0u);
  Registry r = build_registry();
  const Command* c = r.find("system_ram_gb");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mode, Mode::sync);
}

}  // namespace
}  // namespace tq::commands
