#pragma once
// The allocation budget of one conversion.
//
// Shapes read from a model file can ask for arrays of any size (a FILL, a folded
// broadcast, a zero bias sized from a channel count). Every array allocation is charged
// against the budget that is current in the calling thread; when the total would pass the
// limit, the allocation is refused with a ValueError naming the operation being worked on,
// before any memory is taken.
//
// The limit grows with the model: a floor, plus a fixed multiple of every byte of model
// input that a reader loads (note_model_input). What is charged is the running total of
// bytes allocated, not what is live, so the budget also bounds the time a small file can
// make a conversion spend. Views of loaded files are not allocations and cost nothing.
//
// Without a current budget (a reader or pass driven directly, as unit tests do) nothing is
// charged; the per-array cap of ndarray.hpp still holds. The driver installs one budget
// for the whole conversion (BudgetScope), the writer re-installs the driver's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova_qnf {

class AllocationBudget {
 public:
  // 256 MiB before any input is seen, plus 16 bytes for every byte of model input.
  static constexpr std::uint64_t kDefaultFloor = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kDefaultPerInputByte = 16;

  explicit AllocationBudget(std::uint64_t floor_bytes = kDefaultFloor,
                            std::uint64_t per_input_byte = kDefaultPerInputByte);

  // A reader loaded `nbytes` of model input: the limit grows by per_input_byte * nbytes.
  void note_input(std::uint64_t nbytes);
  // Charges an allocation of `nbytes`; ValueError (and nothing charged) when the total
  // would pass the limit. `describe()` gives the array's description for the message and
  // is called only then.
  template <class Describe>
  void charge(std::uint64_t nbytes, Describe&& describe) {
    if (nbytes > limit_ - used_) refuse(nbytes, describe());
    used_ += nbytes;
  }
  [[noreturn]] void refuse(std::uint64_t nbytes, std::string_view what) const;

  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t per_input_byte_;
  std::uint64_t used_ = 0;
};

// The budget current in this thread, or nullptr.
AllocationBudget* current_budget();

// Makes `budget` current in this thread while it lives (nullptr: none); restores the
// previous one afterwards. Scopes nest.
class BudgetScope {
 public:
  explicit BudgetScope(std::shared_ptr<AllocationBudget> budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  std::shared_ptr<AllocationBudget> budget_;
  AllocationBudget* previous_;
};

// Names the operation being imported or the pass being run, for the budget's message:
// AllocationSite("importing", "FILL", "shape_out") reads "importing FILL 'shape_out'".
// The texts are not copied and must outlive the site. Sites nest; the innermost names the
// work.
class AllocationSite {
 public:
  AllocationSite(std::string_view verb, std::string_view what, std::string_view name = {});
  ~AllocationSite();
  AllocationSite(const AllocationSite&) = delete;
  AllocationSite& operator=(const AllocationSite&) = delete;

  std::string description() const;

 private:
  std::string_view verb_, what_, name_;
  const AllocationSite* previous_;
  friend std::string current_allocation_site();
};

// The innermost site's description, or empty.
std::string current_allocation_site();

// Shortcuts on the current budget (nothing happens without one).
void note_model_input(std::uint64_t nbytes);
template <class Describe>
void charge_allocation(std::uint64_t nbytes, Describe&& describe) {
  if (AllocationBudget* b = current_budget()) b->charge(nbytes, describe);
}

}  // namespace kestrova_qnf
