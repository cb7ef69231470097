// Run inside a network namespace of its own (unshare -n, loopback up): port
// scanning of the coordinator's services, and the coordinator address for a
// host reached through a gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "qvsupport/framework/coordinator/coordinator.h"
#include "qvsupport/framework/rpc/rpc.h"
#include "qvsupport/utils/exec.h"

namespace {

int Listen(int port, bool reuseport) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuseport) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool InOwnNamespace() { return std::getenv("QV_IN_NETNS") != nullptr; }

TEST(NetNs, ServicesTakeTheNextFreePortsAndNoneIsShared) {
  if (!InOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
  int a = Listen(50000, false), b = Listen(50001, false);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto& c = coordinator::GetRPCCoordinator();
  EXPECT_EQ(c.PortOf(rpc::kBrokerService), "50002");
  EXPECT_EQ(c.PortOf(rpc::kHeartbeatService), "50003");
  EXPECT_EQ(c.PortOf(rpc::kLoggerService), "50004");
  // A freed port is not handed out again: the search goes on from 50005.
  ::close(a);
  ASSERT_TRUE(coordinator::StartService(std::make_shared<coordinator::RPCLoggerService>(), "extra").ok());
  EXPECT_EQ(c.PortOf("extra"), "50005");
  // Another program asking to share a service port is refused.
  EXPECT_LT(Listen(50002, true), 0);
  ::close(b);
}

TEST(NetNs, AddressForAHostBehindAGatewayComesFromTheRouteTable) {
  if (!InOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
  for (const char* cmd : {"ip link add qvv0 type veth peer name qvv1", "ip addr add 10.200.0.1/24 dev qvv0",
                          "ip link set qvv0 up", "ip link set qvv1 up",
                          "ip route add 10.201.0.0/24 via 10.200.0.2 dev qvv0"}) {
    auto r = utils::RunCommand(utils::SplitCommandLine(cmd), utils::CommandOptions{std::nullopt, true, false});
    ASSERT_TRUE(r.status.ok()) << cmd << ": " << r.result.out;
  }
  auto behind = coordinator::getInterfaceForAddr("10.201.0.5");
  ASSERT_TRUE(behind.ok()) << behind.status().message();
  EXPECT_EQ(*behind, "10.200.0.1");
  auto same_net = coordinator::getInterfaceForAddr("10.200.0.9");
  ASSERT_TRUE(same_net.ok());
  EXPECT_EQ(*same_net, "10.200.0.1");
  EXPECT_EQ(rpc::JoinHostPort("fd00::1", "50002"), "[fd00::1]:50002");
  EXPECT_EQ(rpc::HostOfHostPort("[fd00::1]:50002"), "fd00::1");
}

}  // namespace
