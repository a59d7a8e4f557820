/*
 * Table-driven checks of four text parsers that turn GPU tool output into Card records, and of
 * virtualName, which judges a model name as virtual or not. Each TEST builds a list of ParseCase
 * values and passes it, with a parser function pointer, to RunCases. RunCases compares the parsed
 * cards field by field, in order. The cases fix which lines are skipped and how missing or
 * unusable memory becomes 0. They also fix that virtual adapters are dropped while the kept cards
 * keep their input order, and which Source tag each parser stamps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu.hpp"

namespace zarn::gpu {
namespace {

using Cards = std::vector<Card>;

// One input for a parser: name labels failures through SCOPED_TRACE, text is the raw tool output,
// and want holds the cards expected in order.
struct ParseCase {
  const char* name;
  std::string text;
  Cards want;
};

// Any parser with the std::vector<Card>(std::string_view) signature fits, so all four share this
// loop. A size mismatch returns from RunCases through ASSERT_EQ, which also skips the remaining
// cases. Without that, the field loop would index want past its end. A field mismatch only records
// a failure and prints the position i.
void RunCases(std::vector<Card> (*parse)(std::string_view), const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Cards got = parse(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Index, c.want[i].Index) << i;
      EXPECT_EQ(got[i].Model, c.want[i].Model) << i;
      EXPECT_EQ(got[i].VRAMMiB, c.want[i].VRAMMiB) << i;
      EXPECT_EQ(got[i].Source, c.want[i].Source) << i;
    }
  }
}

TEST(Gpu, ParseNvidiaCSV) {
  // Expected per line is 'index, name, memory'. Fields are trimmed of spaces, tabs and CR, and a
  // trailing MiB unit is accepted. A memory field that is absent, [N/A] or negative yields 0 but
  // keeps the card. A non-numeric or negative index, a lone field, an empty name, a header line or
  // prose error output drops the line. In the malformed case, only the line with index 5 survives,
  // with 0 MiB.
  RunCases(parseNvidiaCSV,
           {
               {"two cards of one model",
                "0, NVIDIA GeForce RTX 3090, 24576\n1, NVIDIA GeForce RTX 3090, 24576\n",
                {{0, "NVIDIA GeForce RTX 3090", 24576, "nvidia"},
                 {1, "NVIDIA GeForce RTX 3090", 24576, "nvidia"}}},
               {"memory not available",
                "0, NVIDIA A100-SXM4-40GB, [N/A]\n",
                {{0, "NVIDIA A100-SXM4-40GB", 0, "nvidia"}}},
               {"memory with a unit and odd spacing",
                "  3 ,\tTesla T4 ,  15360 MiB  \r\n",
                {{3, "Tesla T4", 15360, "nvidia"}}},
               {"no memory field", "2, Tesla T4", {{2, "Tesla T4", 0, "nvidia"}}},
               {"failure notice only",
                "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
                "Make sure that the latest NVIDIA driver is installed and running.\n",
                {}},
               {"virtual displays dropped, order kept",
                "0, Parsec Virtual Display Adapter, 0\n1, NVIDIA L4, 23034\n"
                "2, AnyDesk Display, 0\n",
                {{1, "NVIDIA L4", 23034, "nvidia"}}},
               {"malformed lines skipped",
                "index, name, memory.total [MiB]\nx, Tesla T4, 1\n-1, Tesla T4, 1\n"
                "0\n4, , 100\n5,Tesla T4,-3\n\n",
                {{5, "Tesla T4", 0, "nvidia"}}},
               {"empty", "", {}},
           });
}

TEST(Gpu, ParseNvidiaList) {
  // A line must start with 'GPU <n>: ' in the first column and carry a '(UUID: ' suffix. The model
  // is the text between them, trimmed, and memory is 0 in every expected card. An indented line, a
  // non-numeric index or a missing UUID drops the line, so only GPU 3 survives in the second case.
  RunCases(parseNvidiaList,
           {
               {"two cards",
                "GPU 0: NVIDIA GeForce RTX 3090 (UUID: GPU-5b0b5c8e-1d1f-2e7b-0b3a-4c2e1f0a9b8c)\n"
                "GPU 1:   NVIDIA GeForce RTX 4090   (UUID: GPU-aa)\n",
                {{0, "NVIDIA GeForce RTX 3090", 0, "nvidia"},
                 {1, "NVIDIA GeForce RTX 4090", 0, "nvidia"}}},
               {"virtual and malformed lines dropped",
                "GPU 0: Parsec Virtual Display (UUID: GPU-1)\n"
                "  GPU 1: indented (UUID: GPU-2)\n"
                "GPU x: Tesla T4 (UUID: GPU-3)\n"
                "GPU 2: Tesla T4 without uuid\n"
                "GPU 3: Tesla T4 (UUID: GPU-4)\n",
                {{3, "Tesla T4", 0, "nvidia"}}},
               {"failure notice", "No devices were found\n", {}},
           });
}

TEST(Gpu, ParseRocm) {
  // Facts about one card arrive in separate sections, joined by their GPU[n] tag. VRAM is given in
  // bytes and expected in MiB: 17163091968 / 1048576 = 16368 and 8573157376 / 1048576 = 8176. The
  // used-memory line must not be taken for the total, and the CRLF on the series line must be
  // trimmed.
  const std::string sections =
      "============================ ROCm System Management Interface ====================\n"
      "========================== Memory Usage (Bytes) ==================================\n"
      "GPU[0]\t\t: VRAM Total Memory (B): 17163091968\n"
      "GPU[0]\t\t: VRAM Total Used Memory (B): 15437824\n"
      "GPU[1]\t\t: VRAM Total Memory (B): 8573157376\n"
      "==================================================================================\n"
      "============================= Product Info =======================================\n"
      "GPU[0]\t\t: Card series: \t\tNavi 21 [Radeon RX 6800/6800 XT / 6900 XT]\r\n"
      "GPU[0]\t\t: Card model: \t\t0x73bf\n"
      "GPU[0]\t\t: Card vendor: \t\tAdvanced Micro Devices, Inc. [AMD/ATI]\n"
      "======================= End of ROCm SMI Log ======================================\n";
  // Cards come out in order of their tag's first appearance. A card without a series line is named
  // 'ROCm GPU <tag>'. Keys match without regard to case, and a later series line replaces an
  // earlier one. 1048575 bytes is one short of a MiB and floors to 0. A zero total, or one beyond
  // the 64-bit unsigned range, leaves memory at 0 but keeps the card. A virtual series name drops
  // the card, and untagged or non-numeric tags are ignored.
  RunCases(parseRocm, {
                          {"facts of one card in separate sections; a card without a product line",
                           sections,
                           {{0, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368, "rocm"},
                            {1, "ROCm GPU 1", 8176, "rocm"}}},
                          {"order of first appearance, later product line wins",
                           "GPU[3]: card SERIES: first\nGPU[1]: vram total memory (b): 1048575\n"
                           "GPU[3]: Card series:   Radeon Pro W6800  \n",
                           {{3, "Radeon Pro W6800", 0, "rocm"}, {1, "ROCm GPU 1", 0, "rocm"}}},
                          {"virtual dropped, zero and absurd memory ignored",
                           "GPU[0]: Card series: Virtual GPU\nGPU[1]: VRAM Total Memory (B): 0\n"
                           "GPU[2]: VRAM Total Memory (B): 99999999999999999999\n"
                           "Card series: untagged\nGPU[x]: Card series: bad tag\n",
                           {{1, "ROCm GPU 1", 0, "rocm"}, {2, "ROCm GPU 2", 0, "rocm"}}},
                          {"empty", "", {}},
                      });
}

TEST(Gpu, ParseLspci) {
  // Only VGA compatible, 3D and Display controller lines count. The index is the position among
  // the kept cards, not the bus address. The model is the text after the class, with a bracketed
  // class code and a trailing '(rev ..)' removed but the vendor:device ids kept. A domain-prefixed
  // bus address and a leading indent are accepted. A missing colon, a non-hex bus address or an
  // empty model skips the line. When removing the revision would leave nothing, the revision text
  // itself becomes the model.
  RunCases(parseLspci,
           {
               {"VGA and 3D controllers with class codes and revisions",
                "00:1f.3 Audio device [0403]: Intel Corporation Device [8086:a348] (rev 10)\n"
                "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation GA102 [GeForce RTX "
                "3090] [10de:2204] (rev a1)\n"
                "0000:41:00.0 3D controller [0302]: NVIDIA Corporation GA100 [A100 PCIe 40GB] "
                "[10de:20f1] (rev a1)\n",
                {{0, "NVIDIA Corporation GA102 [GeForce RTX 3090] [10de:2204]", 0, "lspci"},
                 {1, "NVIDIA Corporation GA100 [A100 PCIe 40GB] [10de:20f1]", 0, "lspci"}}},
               {"only the system's basic display adapter",
                "00:08.0 VGA compatible controller [0300]: Microsoft Corporation Basic Display "
                "Adapter [1414:008e]\n",
                {}},
               {"display controller without class code, odd spacing; virtual ones do not count",
                "  00:02.0 Display controller:   Intel Corporation Device 46a6  \n"
                "00:03.0 VGA compatible controller [0300]: Oray Virtual Display [1234:5678]\n"
                "00:04.0 VGA compatible controller [0300]: ASPEED Graphics Family [1a03:2000] "
                "(rev 41)\n",
                {{0, "Intel Corporation Device 46a6", 0, "lspci"},
                 {1, "ASPEED Graphics Family [1a03:2000]", 0, "lspci"}}},
               {"a one-letter model keeps its name without the revision",
                "00:05.0 VGA compatible controller: X (rev 01)\n00:06.0 VGA compatible controller: "
                "(rev 02)\n",
                {{0, "X", 0, "lspci"}, {1, "(rev 02)", 0, "lspci"}}},
               {"lines that are not display devices",
                "01:00.0 VGA compatible controller [0300] NVIDIA\nzz:00.0 3D controller: X\n"
                "01:00.0 VGA compatible controller:\n",
                {}},
           });
}

// The true cases mix upper, lower and title case, and a marker may sit at the end of the name, so
// matching ignores case and position; an empty name is not virtual.
TEST(Gpu, VirtualName) {
  for (const char* model :
       {"Microsoft Basic Display Adapter", "Microsoft Basic Render Driver", "Parsec Virtual USB",
        "ORAY IDD", "Indirect Display Driver", "RustDesk Display", "AnyDesk", "TeamViewer Display",
        "SunLogin", "ToDesk Virtual", "IDD Driver", "idd display", "VMware SVGA II (VIRTUAL)"}) {
    EXPECT_TRUE(virtualName(model)) << model;
  }
  for (const char* model : {"NVIDIA GeForce RTX 3090", "Radeon RX 7900", "Intel UHD 630", ""}) {
    EXPECT_FALSE(virtualName(model)) << model;
  }
}

}  // namespace
}  // namespace zarn::gpu
