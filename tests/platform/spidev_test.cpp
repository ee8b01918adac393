// The spidev backend's ioctl messages, seen through a recording seam on the system calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>

#include "platform/spi/spidev.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::platform {
namespace {

struct Message {
  std::uintptr_t tx;
  std::uintptr_t rx;
  std::uint32_t length;
  std::uint32_t speed;
};

class RecordingCalls final : public SpidevSystemCalls {
 public:
  int open(const char* path, int flags) override {
    opened = path;
    open_flags = flags;
    return fail_open ? (errno = ENOENT, -1) : 42;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    EXPECT_EQ(fd, 42);
    if (fail_ioctl != 0) {
      errno = fail_ioctl;
      return -1;
    }
    if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
      speed = *static_cast<std::uint32_t*>(arg);
    } else if (request == SPI_IOC_RD_MAX_SPEED_HZ) {
      *static_cast<std::uint32_t*>(arg) = speed;
    } else if (request == SPI_IOC_WR_MODE) {
      mode = *static_cast<std::uint8_t*>(arg);
    } else if (request == SPI_IOC_MESSAGE(1)) {
      const auto* t = static_cast<spi_ioc_transfer*>(arg);
      messages.push_back({static_cast<std::uintptr_t>(t->tx_buf),
                          static_cast<std::uintptr_t>(t->rx_buf), t->len, t->speed_hz});
    } else {
      ADD_FAILURE() << "unexpected ioctl " << request;
    }
    return 0;
  }
  int close(int fd) override {
    closed = fd;
    return 0;
  }

  std::string opened;
  int open_flags = 0;
  bool fail_open = false;
  int fail_ioctl = 0;
  std::uint32_t speed = 0;
  int mode = -1;
  int closed = -1;
  std::vector<Message> messages;
};

TEST(Spidev, OpensTheDeviceFileAndSetsClockAndMode) {
  RecordingCalls calls;
  {
    Spidev spi(1, 0, calls, 4096);
    EXPECT_EQ(calls.opened, "/dev/spidev1.0");
    EXPECT_EQ(calls.open_flags & O_ACCMODE, O_RDWR);
    spi.set_max_speed_hz(12000000);
    EXPECT_EQ(calls.speed, 12000000u);
    EXPECT_EQ(spi.max_speed_hz(), 12000000u);
    spi.set_mode(3);
    EXPECT_EQ(calls.mode, 3);
    EXPECT_THROW(spi.set_mode(4), dcf::OSError);
  }
  EXPECT_EQ(calls.closed, 42);
}

TEST(Spidev, ALongTransferGoesOutInPiecesOfTheDriverBuffer) {
  struct Case {
    std::size_t length;
    std::vector<std::uint32_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {1, {1}},
                                         {4096, {4096}},
                                         {4100, {4096, 4}},
                                         {65539,
                                          {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                           4096, 4096, 4096, 4096, 4096, 4096, 4096, 3}}}) {
    SCOPED_TRACE(c.length);
    RecordingCalls calls;
    Spidev spi(0, 1, calls, 4096);
    std::vector<std::uint8_t> out(c.length), in(c.length);
    spi.transfer(out, in);
    spi.write(out);
    spi.read(in);
    ASSERT_EQ(calls.messages.size(), 3 * c.pieces.size());
    std::uintptr_t offset = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Message& duplex = calls.messages[i];
      const Message& write = calls.messages[c.pieces.size() + i];
      const Message& read = calls.messages[2 * c.pieces.size() + i];
      EXPECT_EQ(duplex.length, c.pieces[i]);
      EXPECT_EQ(duplex.tx, reinterpret_cast<std::uintptr_t>(out.data()) + offset);
      EXPECT_EQ(duplex.rx, reinterpret_cast<std::uintptr_t>(in.data()) + offset);
      EXPECT_EQ(duplex.speed, 0u);  // the device's maximum clock applies
      EXPECT_EQ(write.tx, duplex.tx);
      EXPECT_EQ(write.rx, 0u);
      EXPECT_EQ(read.tx, 0u);
      EXPECT_EQ(read.rx, duplex.rx);
      offset += c.pieces[i];
    }
  }
}

TEST(Spidev, FailuresNameTheDeviceAndTheReason) {
  RecordingCalls calls;
  calls.fail_open = true;
  try {
    Spidev spi(0, 0, calls, 4096);
    FAIL();
  } catch (const dcf::OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_STREQ(e.what(), "SPI device /dev/spidev0.0: cannot open: No such file or directory");
  }
  calls.fail_open = false;
  Spidev spi(0, 0, calls, 4096);
  calls.fail_ioctl = EIO;
  try {
    spi.write(std::vector<std::uint8_t>{1});
    FAIL();
  } catch (const dcf::OSError& e) {
    EXPECT_EQ(e.error_number(), EIO);
    EXPECT_STREQ(e.what(), "SPI device /dev/spidev0.0: transfer failed: Input/output error");
  }
  std::vector<std::uint8_t> two(2), one(1);
  calls.fail_ioctl = 0;
  EXPECT_THROW(spi.transfer(two, one), dcf::OSError);
  EXPECT_TRUE(calls.messages.empty());
}

TEST(Spidev, BufferSizeComesFromTheDriverParameter) {
  dcf::testing::TempDir dir;
  EXPECT_EQ(spidev_buffer_size(dir.write("bufsiz", "65536\n").c_str()), 65536u);
  EXPECT_EQ(spidev_buffer_size(dir.write("bad", "x").c_str()), 4096u);
  EXPECT_EQ(spidev_buffer_size((dir / "missing").c_str()), 4096u);
}

}  // namespace
}  // namespace dcf::platform
