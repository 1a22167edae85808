/*
 * Reads given name, family name and organisation from the desktop's address books through
 * Evolution Data Server, or reports why it cannot. When built with that library, read_all() looks
 * for a session bus, starts a detached thread that walks the enabled books, and waits for it up to
 * the time limit. Caller and thread share one reference-counted block with the result and the
 * cancel handle, so either may finish first. Without the library, a read fails at once.
 */
#include "platform/contacts.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "util/env.hpp"
#include "util/log.hpp"

#ifdef TQ_HAVE_EBOOK
#include <libebook/libebook.h>
#endif

namespace tq::contacts {
namespace {

#ifdef TQ_HAVE_EBOOK

// GLib would otherwise try to autolaunch a bus; with none there is nothing to read.
bool session_bus_reachable() {
  // A non-empty address is accepted without connecting; otherwise a "bus" entry must exist in the
  // runtime directory. The error-code overload makes a failed lookup count as absent instead of
  // throwing.
  auto addr = env::get("DBUS_SESSION_BUS_ADDRESS");
  if (addr && !addr->empty()) return true;
  auto run = env::get("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run && !run->empty() && std::filesystem::exists(std::filesystem::path(*run) / "bus", ec);
}

bool is_denied(const GError* e) {
  // Error codes have meaning only within their domain, so both are compared. A null error counts
  // as not denied.
  return e && ((e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_ACCESS_DENIED) ||
               (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_PERMISSION_DENIED));
}

// The string belongs to the contact, so it is copied before read_books() frees the list. A missing
// field stays nothing instead of becoming an empty string.
std::optional<std::string> field(EContact* c, EContactField f) {
  const char* v = static_cast<const char*>(e_contact_get_const(c, f));
  if (!v) return std::nullopt;
  return std::string(v);
}

// The whole read, on its own thread; `cancel` aborts the service calls in flight.
ReadResult read_books(GCancellable* cancel, int64_t deadline_mono_ms) {
  GError* err = nullptr;
  ESourceRegistry* reg = e_source_registry_new_sync(cancel, &err);
  if (!reg) {
    Failure f{is_denied(err) ? Failure::Kind::denied : Failure::Kind::unreadable,
              std::string("contacts can't be read: Evolution Data Server is not available (") +
                  (err ? err->message : "no registry") + ")"};
    if (err) g_error_free(err);
    return f;
  }
  std::vector<Contact> out;
  GList* sources = e_source_registry_list_enabled(reg, E_SOURCE_EXTENSION_ADDRESS_BOOK);
  size_t books = 0;
  std::optional<Failure> first_failure;
  for (GList* l = sources; l; l = l->next) {
    auto* src = static_cast<ESource*>(l->data);
    int64_t left_s = (deadline_mono_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()) / 1000;
    GError* e = nullptr;
    // The connection wait is the whole seconds left, held between 1 and 10: 25000 ms gives 10,
    // 3900 gives 3, and 400 or a passed deadline gives 1.
    EClient* client = e_book_client_connect_sync(src, static_cast<guint32>(std::max<int64_t>(1, std::min<int64_t>(left_s, 10))),
                                                 cancel, &e);
    if (!client) {
      // Only the first failure is kept, and the loop goes on, so one unreadable book does not hide
      // the others.
      if (!first_failure)
        first_failure = Failure{is_denied(e) ? Failure::Kind::denied : Failure::Kind::unreadable,
                                std::string("contacts can't be read: ") + (e ? e->message : "address book")};
      if (e) g_error_free(e);
      continue;
    }
    GSList* found = nullptr;
    EBookQuery* q = e_book_query_any_field_contains("");  // every contact
    char* sexp = e_book_query_to_string(q);
    e_book_query_unref(q);
    const gboolean read = e_book_client_get_contacts_sync(E_BOOK_CLIENT(client), sexp, &found, cancel, &e);
    g_free(sexp);
    if (read) {
      ++books;
      for (GSList* c = found; c; c = c->next) {
        auto* ct = E_CONTACT(c->data);
        out.push_back({field(ct, E_CONTACT_GIVEN_NAME), field(ct, E_CONTACT_FAMILY_NAME),
                       field(ct, E_CONTACT_ORG)});
      }
      g_slist_free_full(found, g_object_unref);
    } else {
      if (!first_failure)
        first_failure = Failure{is_denied(e) ? Failure::Kind::denied : Failure::Kind::unreadable,
                                std::string("contacts can't be read: ") + (e ? e->message : "address book")};
      if (e) g_error_free(e);
    }
    g_object_unref(client);
  }
  g_list_free_full(sources, g_object_unref);
  g_object_unref(reg);
  // Some books read: what they hold is the answer; none read: why.
  if (books == 0 && first_failure) return *first_failure;
  // Reached only when the source list was empty, since a book that was tried either raises the
  // count or sets first_failure. A readable book without contacts gives an empty list, not this
  // failure.
  if (books == 0) return Failure{Failure::Kind::unreadable, "contacts can't be read: no address book is set up"};
  return out;
}

class EdsSource final : public Source {
 public:
  ReadResult read_all(int64_t timeout_ms) override {
    if (!session_bus_reachable())
      return Failure{Failure::Kind::unreadable, "contacts can't be read: no desktop session bus"};
    // Must outlive read_all(), because after a time-out the thread still uses the mutex and the
    // cancel handle; whoever lets go last frees them.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<ReadResult> result;
      GCancellable* cancel = g_cancellable_new();
      ~Shared() { g_object_unref(cancel); }
    };
    auto sh = std::make_shared<Shared>();
    const int64_t deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count() + timeout_ms;
    // Detached: on a time-out the reader is cancelled and finishes on its own.
    std::thread([sh, deadline] {
      ReadResult r = read_books(sh->cancel, deadline);
      std::lock_guard<std::mutex> lk(sh->mu);
      sh->result = std::move(r);
      sh->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(sh->mu);
    // The predicate covers spurious wake-ups and a result stored before the wait began. After a
    // time-out, a late result is stored in Shared and dropped with it.
    if (!sh->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return sh->result.has_value(); })) {
      g_cancellable_cancel(sh->cancel);
      return Failure{Failure::Kind::timed_out, "contacts scan timed out"};
    }
    return std::move(*sh->result);
  }
};

#else

// Has the same name as the class in the other branch, so system_source() needs no condition of its
// own.
class EdsSource final : public Source {
 public:
  ReadResult read_all(int64_t) override {
    return Failure{Failure::Kind::unreadable,
                   "contacts can't be read: this build has no Evolution Data Server support"};
  }
};

#endif

}  // namespace

Source& system_source() {
  // Built on the first call, and only once even if several threads arrive together.
  static EdsSource s;
  return s;
}

}  // namespace tq::contacts
