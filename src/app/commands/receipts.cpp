// The receipt commands: a receipt's words rendered for copying, and (with the meeting's
// stored segments and audio) its context, clip and export.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "notes/receipts.hpp"

namespace tq::commands {

namespace {

Status check_doc(const Json& j) {
  auto d = receipts::ReceiptDoc::from_json(j);
  if (!d.ok()) return std::move(d).error();
  return ok();
}

}  // namespace

void register_receipts(Registry& r) {
  r.add({"receipt_text", Mode::sync, {record("doc", check_doc), boolean("hasAudio")}, [](Ctx&, const Args& a) {
           auto doc = receipts::ReceiptDoc::from_json(a.json("doc")).value();
           return Outcome::resolve(receipts::render_receipt_text(doc, a.boolean("hasAudio")));
         }});
}

}  // namespace tq::commands
