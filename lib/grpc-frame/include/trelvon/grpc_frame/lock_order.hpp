// The lock-order tracking of the Abseil mutexes inside gRPC.
#pragma once

namespace trelvon::grpc_frame {

// Turns the tracking off. The packaged Abseil is built with it on: every lock and unlock of a
// gRPC mutex updates a process-wide graph of lock orders, about 1.5% of a program's CPU under
// load, to report cycles that only a fault in gRPC itself could make. Called once by each
// program at start, before any gRPC object exists.
void stop_tracking_lock_order();

}  // namespace trelvon::grpc_frame
