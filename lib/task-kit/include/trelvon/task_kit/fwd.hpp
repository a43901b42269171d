// Forward declarations of the task kit's types, for headers that only name them.
#pragma once

#include <cstdint>

namespace trelvon::task_kit {

class CancellationToken;
class CancelCallback;
class DropGuard;
class Deadline;
class Clock;
class ManualClock;
class Notify;
class Interval;
class Thread;
class WorkerPool;
class UniqueFunction;
struct WaitError;
struct SpawnError;
struct Panic;
enum class Failure : std::uint8_t;
template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class RoomCallback;
template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;
template <typename T>
class JoinSet;
template <typename T>
class OnceCell;

}  // namespace trelvon::task_kit
