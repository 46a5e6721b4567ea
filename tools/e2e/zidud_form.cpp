// The ZIdud IR form of a network.
#include "tools/e2e/form_support.hpp"

namespace kestrova_qnf::e2e {

namespace {

class ZidudForm final : public ModelForm {
 public:
  std::string name() const override { return "zidud"; }
  std::string refusal_heading() const override { return "ZIdud IR:"; }
  std::string cannot_express(const Network&) const override { return "not written yet"; }
  WrittenModel write(const Network&, const std::filesystem::path&) const override {
    throw NotExpressible("not written yet");
  }
};

}  // namespace

std::unique_ptr<ModelForm> make_zidud_form() { return std::make_unique<ZidudForm>(); }

}  // namespace kestrova_qnf::e2e
