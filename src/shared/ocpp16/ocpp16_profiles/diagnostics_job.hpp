#pragma once

namespace dcf::ocpp16 {

// Thrown inside a diagnostics job once it is cancelled; it ends the job quietly. No kind of
// std::exception, so that no handler of failures takes it.
struct JobCancelled {};

}  // namespace dcf::ocpp16
