/*
 * Tracks how many bytes a conversion may allocate and words the refusal when the limit would be
 * passed. The current budget and the innermost work site are per-thread pointers that scope
 * objects set on construction and put back on destruction. A refusal reads the site pointer, so
 * its message names the work in progress.
 */
#include "kestrova_qnf/core/allocation_budget.hpp"

#include <fmt/format.h>

#include <limits>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

namespace {
thread_local AllocationBudget* tl_budget = nullptr;
thread_local const AllocationSite* tl_site = nullptr;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction, because a + b could wrap before it was tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b)
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}
}  // namespace

AllocationBudget::AllocationBudget(std::uint64_t floor_bytes, std::uint64_t per_input_byte)
    : limit_(floor_bytes), per_input_byte_(per_input_byte) {}

void AllocationBudget::note_input(std::uint64_t nbytes) {
  // Saturating keeps the limit from shrinking, so used_ stays at or below limit_ and the
  // subtraction in charge cannot wrap.
  limit_ = saturating_add(limit_, saturating_mul(nbytes, per_input_byte_));
}

void AllocationBudget::refuse(std::uint64_t nbytes, std::string_view what) const {
  // Empty when no site is active; the message then leaves out " while ".
  const std::string site = current_allocation_site();
  throw ValueError(fmt::format(
      "Conversion needs more memory than the model can justify: {} ({} bytes){}{} would "
      "bring the arrays allocated to {} bytes, over the budget of {} bytes",
      what, nbytes, site.empty() ? "" : " while ", site, saturating_add(used_, nbytes),
      limit_));
}

AllocationBudget* current_budget() { return tl_budget; }

BudgetScope::BudgetScope(std::shared_ptr<AllocationBudget> budget)
    : budget_(std::move(budget)), previous_(tl_budget) {
  // Reads the member, since the parameter has been moved from. budget_ keeps the object alive
  // while the raw pointer is current.
  tl_budget = budget_.get();
}

// Correct only if scopes end in the reverse order of their creation, on the thread that made them.
BudgetScope::~BudgetScope() { tl_budget = previous_; }

AllocationSite::AllocationSite(std::string_view verb, std::string_view what,
                               std::string_view name)
    : verb_(verb), what_(what), name_(name), previous_(tl_site) {
  // The thread keeps this object's address, so the site must stay in place until its destructor
  // runs.
  tl_site = this;
}

AllocationSite::~AllocationSite() { tl_site = previous_; }

std::string AllocationSite::description() const {
  std::string out = fmt::format("{} {}", verb_, what_);
  if (!name_.empty()) out += fmt::format(" '{}'", name_);
  return out;
}

std::string current_allocation_site() { return tl_site ? tl_site->description() : std::string(); }

void note_model_input(std::uint64_t nbytes) {
  if (tl_budget) tl_budget->note_input(nbytes);
}

}  // namespace kestrova_qnf
