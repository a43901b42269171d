/*
 * Checks the conversion of an action-call request into an ActionDispatch, field by field and down
 * to the encoded bytes. The tests share one action reference and, for the successful cases, one
 * argument list, whose expected encoding is built separately with the protobuf classes. They
 * differ in the metadata type, which decides the length of the metadata bytes, and in whether an
 * argument still holds a pending promise, which must yield an error and no dispatch.
 */
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_runtime_convert/to_dispatch.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/ids/ids.hpp>

#include <gtest/gtest.h>

#include <string>

namespace trelvon::action_runtime_convert {
namespace {

using action_runtime_core::ActionCallRequest;
using action_runtime_metadata::ActionCallCorrelation;
using action_runtime_metadata::WithVmId;
using vm_value::PromiseStateId;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
using vm_value_convert_core::PendingPromiseError;
using NodeMetadata = WithVmId<ids::InstanceId, ActionCallCorrelation>;

// try_convert has a deduced return type, so this pins both the message and the error type. It
// needs ActionDispatch complete, hence the messages.pb.h include.
static_assert(
    convert_core::TryConvert<to_dispatch::Converter, messages::ActionDispatch, PendingPromiseError,
                             const ActionCallRequest<ReadyValue, NodeMetadata>&>);

const action_core::ActionRef send_ref{"send", "mail", {"to", "body"}};

// Order matters: values are paired by position with the call_args of send_ref, "me" with `to` and
// 3 with `body`.
std::vector<ReadyValue> arguments() {
  return {ReadyValue::from_string("me"), ReadyValue::from_int(3)};
}

// The comparison is on serialized bytes, so the entries must be added in call_args order.
std::string expected_arguments() {
  python_value::ActionArguments a;
  auto* to = a.add_arguments();
  to->set_key("to");
  to->mutable_value()->mutable_primitive_value()->set_string_value("me");
  auto* body = a.add_arguments();
  body->set_key("body");
  body->mutable_value()->mutable_primitive_value()->set_int_value(3);
  return a.SerializeAsString();
}

TEST(ToDispatch, NodeMetadataIsInstanceThenCorrelation) {
  const auto instance = ids::InstanceId::from_str("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
  ASSERT_TRUE(instance.has_value());
  const ActionCallRequest<ReadyValue, NodeMetadata> request{
      send_ref, arguments(), NodeMetadata{*instance, ActionCallCorrelation{5, 3}}};
  auto dispatch = to_dispatch::Converter{}.try_convert(request);
  ASSERT_TRUE(dispatch.has_value());
  EXPECT_EQ(dispatch->action_name(), "send");
  EXPECT_EQ(dispatch->module_name(), "mail");
  // The 16 id bytes come in the order of the id's text, then 5 and 3 as 8-byte big-endian
  // integers. The explicit length is needed because a plain C string would stop at the first zero
  // byte.
  EXPECT_EQ(dispatch->metadata(),
            std::string("\x0a\x1b\x2c\x3d\x4e\x5f\x6a\x7b\x8c\x9d\xae\xbf\xc0\xd1\xe2\xf3"
                        "\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x03",
                        32));
  EXPECT_EQ(dispatch->arguments(), expected_arguments());
}

TEST(ToDispatch, BareCorrelationIsSixteenBytes) {
  const ActionCallRequest<ReadyValue, ActionCallCorrelation> request{send_ref, arguments(),
                                                                     ActionCallCorrelation{1, 2}};
  auto dispatch = to_dispatch::Converter{}.try_convert(request);
  ASSERT_TRUE(dispatch.has_value());
  // Reserving 32 bytes in the converter sets only capacity, so the shorter metadata is not padded.
  EXPECT_EQ(dispatch->metadata(),
            std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02", 16));
  EXPECT_EQ(dispatch->arguments(), expected_arguments());
}

// The pending promise sits inside a list, after a ready item, so the conversion has to look into
// nested values; the message names the promise it met.
TEST(ToDispatch, PendingArgumentFails) {
  const ActionCallRequest<ReadyValue, ActionCallCorrelation> request{
      send_ref,
      {ReadyValue::from_list(
          {PromiseValue{ReadyValue::from_int(1)}, PromiseValue::pending(PromiseStateId{7})})},
      ActionCallCorrelation{1, 2}};
  auto dispatch = to_dispatch::Converter{}.try_convert(request);
  ASSERT_FALSE(dispatch.has_value());
  EXPECT_EQ(dispatch.error().message(), "cannot convert pending promise PromiseStateId(7)");
}

}  // namespace
}  // namespace trelvon::action_runtime_convert
