// The record-store stand-in's test API.
#include "outside/cvtif32/fixture.h"

namespace outside::cvtif32 {

platform::Result<Fixture> Fixture::open(const platform::Home& home) {
  auto control = Control::open(home, "cvtif32");
  if (!control) return control.error();
  return Fixture(std::move(*control));
}

}  // namespace outside::cvtif32
