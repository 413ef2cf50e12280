/*
 * Turns an EngineError into text for the user and reads back the words carried by the engine's own
 * error kinds. format_engine_error visits the active alternative with one lambda per type and
 * appends to the caller's string, so several errors can share one buffer; to_string wraps it to
 * build a fresh string.
 */
#include "engine/error.hpp"

namespace tessary::engine {

namespace {
// Overload joins the lambdas into one callable so std::visit picks each alternative's handler by
// overload resolution; an alternative with no lambda would not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string_view EngineError::phrase() const {
  if (const auto* m = std::get_if<Mls>(&value)) return m->phrase;
  if (const auto* n = std::get_if<NotFound>(&value)) return n->text;
  if (const auto* r = std::get_if<Refused>(&value)) return r->text;
  if (const auto* d = std::get_if<Disagree>(&value)) return d->text;
  // The four wrapped lower-layer errors carry no phrase here, so they give an empty view.
  return {};
}

void format_engine_error(const EngineError& error, std::string& out) {
  std::visit(Overload{
                 [&](const core::CoreError& e) {
                   // The library's own words say nothing a user can act on.
                   if (e.kind == core::CoreError::Kind::Library) {
                     out += "the MLS library refused an operation";
                   } else {
                     core::describe_core_error(out, e);
                   }
                 },
                 [&](const chain::LedgerError& e) { out += e.text(); },
                 [&](const store::StoreError& e) { store::describe_store_error(out, e); },
                 [&](const chain::IdentityError& e) { out += e.text(); },
                 [&](const EngineError::Mls& e) {
                   out += "the MLS library refused: ";
                   out += e.phrase;
                 },
                 [&](const EngineError::NotFound& e) {
                   out += "not found: ";
                   out += e.text;
                 },
                 [&](const EngineError::Refused& e) {
                   out += "refused: ";
                   out += e.text;
                 },
                 [&](const EngineError::Disagree& e) {
                   out += "read sources disagree: ";
                   out += e.text;
                 },
             },
             error.value);
}

std::string to_string(const EngineError& error) {
  std::string out;
  format_engine_error(error, out);
  return out;
}

}  // namespace tessary::engine
