// A streaming call of this library's watch, keep-alive and observe code: its
// call context prepared like a unary call's (token, deadline), cancelled
// when the caller's context or the client ends, and finished by draining.
#pragma once

#include <memory>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "qv/context.h"
#include "qvss/utils/etcd/client.h"

namespace etcd {

template <typename Stream, typename Response>
struct StreamCall {
  size_t channel_index = 0;
  grpc::ClientContext context;
  std::unique_ptr<Stream> stream;
  qv::CancelRegistration cancel, cancel_client;  // dropped first: they refer to `context`

  // Prepares the context for a call under `ctx` and returns the channel in
  // use, on which the caller opens `stream`.
  std::shared_ptr<grpc::Channel> Prepare(Client& client, const qv::Context& ctx) {
    auto channel = client.CurrentChannel(&channel_index);
    client.Prepare(&context, ctx);
    cancel = CancelOnDone(ctx, &context);
    cancel_client = CancelOnDone(client.Ctx(), &context);
    return channel;
  }

  // Ends the call and returns how it ended.
  grpc::Status Finish() {
    context.TryCancel();
    Response ignored;
    while (stream->Read(&ignored)) {
    }
    return stream->Finish();
  }
};

}  // namespace etcd
