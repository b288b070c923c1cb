/*
 * Checks how coprocessor records are read from XML, how missing figures are derived, and how the
 * records are written back. Input comes either from the shared init data fixture or from short XML
 * strings wrapped in a StringReader, whose xp is handed to the parse method under test. Vendor
 * elements fill their own record in COPROCS and also add an entry with the common part, so tests
 * look at both places. The estimate tests skip parsing and set fields on a freshly constructed
 * record, relying on the constructor having zeroed the rest. Writing is checked on the text
 * captured by written(), including a parse and second write that must give identical text.
 */
#include "records/coprocs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records/host_info.h"
#include "records/init_data.h"
#include "records/test_reader.h"
#include "support/errors.h"

namespace {


// Returns a copy, because the INIT_DATA that holds the records is local. The check is EXPECT
// because ASSERT needs a void function; after a failed parse the caller therefore still gets a
// COPROCS and its own entry_count assertion has to stop the test.
COPROCS fixture_coprocs() {
  INIT_DATA d;
  EXPECT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  return d.host_info.coprocs;
}

TEST(CoprocsParse, FixtureVendors) {
  COPROCS c = fixture_coprocs();
  // Entries keep the order of the elements in the file, so the indexes below depend on the
  // fixture's order as well as its contents.
  ASSERT_EQ(c.entry_count, 4);
  EXPECT_STREQ(c.coprocs[0].type, "NVIDIA");
  EXPECT_STREQ(c.coprocs[1].type, "ATI");
  EXPECT_STREQ(c.coprocs[2].type, "intel_gpu");
  EXPECT_STREQ(c.coprocs[3].type, "miner_asic");

  const COPROC_CUDA& n = c.nvidia;
  EXPECT_EQ(n.count, 1);
  EXPECT_STREQ(n.name, "NVIDIA GeForce GTX 770");
  EXPECT_TRUE(n.have_cuda);
  EXPECT_TRUE(n.have_opencl);
  EXPECT_DOUBLE_EQ(n.available_ram, 2097152000.0) << "given, so not replaced by the total";
  EXPECT_EQ(n.cudaVersion, 11040);
  EXPECT_EQ(n.drvVersion, 47057);
  EXPECT_DOUBLE_EQ(n.totalGlobalMem, 2147483648.0);
  EXPECT_THAT(n.maxThreadsDim, ::testing::ElementsAre(1024, 1024, 64));
  EXPECT_THAT(n.maxGridSize, ::testing::ElementsAre(2147483647, 65535, 65535));
  EXPECT_EQ(n.major, 3);
  EXPECT_EQ(n.multiProcessorCount, 8);
  // Major 3 selects the factor 192, and the clock in kHz is first brought to Hz: 1e9 x 8 x 192 x 2
  // = 3.072e12.
  EXPECT_DOUBLE_EQ(n.peak_flops, 3.072e12) << "1000000 kHz x 1000 x 8 x 192 x 2";
  EXPECT_DOUBLE_EQ(n.estimated_delay, -1);
  ASSERT_EQ(n.pci_record_count, 1);
  EXPECT_EQ(n.pci_records[0].bus_id, 1);
  EXPECT_STREQ(n.opencl_device.vendor, "NVIDIA Corporation");
  EXPECT_EQ(n.opencl_device.vendor_id, 4318u);
  EXPECT_EQ(n.opencl_device.single_fp_config, 63u);
  EXPECT_EQ(n.opencl_device.device_version_number, 300);
  EXPECT_EQ(n.opencl_device.device_version_revision, 0);
  // The entry holds the common part of the vendor record.
  EXPECT_DOUBLE_EQ(c.coprocs[0].peak_flops, 3.072e12);
  // The OpenCL description belongs to COPROC, so it survives the copy into the entry. Vendor
  // fields such as cudaVersion do not fit there and must be read from c.nvidia.
  EXPECT_EQ(c.coprocs[0].opencl_device.max_compute_units, 8);

  const COPROC_ATI& a = c.ati;
  EXPECT_STREQ(a.name, "Tahiti");
  EXPECT_STREQ(a.CALVersion, "1.4.1848");
  // 1 x 10000000 + 4 x 10000 + 1848 = 10041848.
  EXPECT_EQ(a.cal_version_number, 10041848);
  EXPECT_TRUE(a.have_cal);
  EXPECT_TRUE(a.atirt_detected);
  EXPECT_FALSE(a.amdrt_detected);
  EXPECT_TRUE(a.doublePrecision);
  EXPECT_EQ(a.engineClock, 1000u);
  EXPECT_EQ(a.localRAM, 3072);
  EXPECT_DOUBLE_EQ(a.available_ram, 3072.0 * 1048576) << "0 in the file: from localRAM";
  EXPECT_DOUBLE_EQ(a.peak_flops, 32.0 * 64 * 5 * 1000 * 1e6);
  EXPECT_EQ(a.opencl_device.device_version_number, 102);
  // 1800.8 in the last parenthesis, times 100. Rounding matters because the product of a decimal
  // fraction can land just below the whole number.
  EXPECT_EQ(a.opencl_device.device_version_revision, 180080);

  const COPROC_INTEL_GPU& i = c.intel_gpu;
  EXPECT_STREQ(i.name, "Intel(R) HD Graphics 4600");
  EXPECT_STREQ(i.version, "1.2");
  EXPECT_DOUBLE_EQ(i.available_ram, 1717986918.0) << "from the OpenCL global memory";
  EXPECT_DOUBLE_EQ(i.peak_flops, 20.0 * 1250 * 8 * 1e6);

  const COPROC& g = c.coprocs[3];
  EXPECT_EQ(g.count, 2);
  EXPECT_DOUBLE_EQ(g.peak_flops, 1e9);
  ASSERT_EQ(g.device_num_count, 2);
  EXPECT_EQ(g.device_nums[0], 0);
  EXPECT_EQ(g.device_nums[1], 1);
}

// A bad generic element costs its own entry and a line on stderr, while the list as a whole still
// parses with 0. The reader has to be left after the bad element's end tag, or the fpga element
// that follows would be lost.
TEST(CoprocsParse, GenericWithoutTypeIsReportedAndDropped) {
  StringReader r(
      "<coprocs><coproc><count>1</count></coproc>"
      "<coproc><type>fpga</type><count>1</count></coproc></coprocs>");
  COPROCS c;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(c.parse(r.xp), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
  ASSERT_EQ(c.entry_count, 1);
  EXPECT_STREQ(c.coprocs[0].type, "fpga");
}

// Here the end of input ends the whole list, so the error is returned to the caller instead of
// being reported and passed over. The name "gpu" has already been stored when the nested OpenCL
// parse fails; the empty name shows that the half-filled record was cleared, and the type shows
// that the vendor's own clear was used.
TEST(CoprocsParse, FailedVendorRecordIsClearedAndNotAdded) {
  // The CUDA record's OpenCL description runs to the end of the input.
  StringReader r("<coprocs><coproc_cuda><name>gpu</name><coproc_opencl><name>x</name>");
  COPROCS c;
  EXPECT_EQ(c.parse(r.xp), ERR_XML_PARSE);
  EXPECT_EQ(c.entry_count, 0);
  EXPECT_STREQ(c.nvidia.name, "");
  EXPECT_STREQ(c.nvidia.type, "NVIDIA");
}

// Feeds one element or more beyond each fixed array and checks that the surplus is consumed
// without being stored. With nine generic elements t0 to t8, t8 is dropped and the last slot holds
// t7.
TEST(CoprocsParse, ArraysNeverOverflow) {
  std::string xml = "<coprocs>";
  for (int i = 0; i < COPROCS_MAX + 1; i++) {
    xml += "<coproc><type>t" + std::to_string(i) + "</type><count>1</count></coproc>";
  }
  xml += "</coprocs>";
  StringReader r(xml);
  COPROCS c;
  ASSERT_EQ(c.parse(r.xp), 0);
  EXPECT_EQ(c.entry_count, COPROCS_MAX);
  EXPECT_STREQ(c.coprocs[COPROCS_MAX - 1].type, "t7");

  std::string nums;
  for (int i = 0; i < 70; i++) nums += std::to_string(i % 10) + " ";
  StringReader devices("<coproc><type>x</type><count>100</count><device_nums>" + nums +
                       "</device_nums></coproc>");
  COPROC g;
  ASSERT_EQ(g.parse(devices.xp), 0);
  EXPECT_EQ(g.device_num_count, COPROC_MAX_INSTANCES);
  // The numbers repeat 0 to 9, so index 63 holds 63 % 10 = 3; the six numbers after it are
  // dropped.
  EXPECT_EQ(g.device_nums[63], 3);

  // An empty device_nums element must give no entries and must not swallow the count element that
  // follows it.
  StringReader none("<coproc><type>x</type><device_nums/><count>1</count></coproc>");
  COPROC e;
  ASSERT_EQ(e.parse(none.xp), 0);
  EXPECT_EQ(e.device_num_count, 0);
  EXPECT_EQ(e.count, 1);

  // The count of 200 is stored as given even though the arrays hold 64, so a loop over count needs
  // its own limit.
  std::string cuda = "<coproc_cuda><count>200</count>";
  for (int i = 0; i < COPROC_MAX_INSTANCES + 1; i++) {
    cuda += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
  }
  cuda += "<major>2</major></coproc_cuda>";
  StringReader pci(cuda);
  COPROC_CUDA n;
  ASSERT_EQ(n.parse(pci.xp), 0);
  EXPECT_EQ(n.pci_record_count, COPROC_MAX_INSTANCES);
  EXPECT_EQ(n.pci_records[63].bus_id, 63);
  EXPECT_EQ(n.major, 2) << "parsing goes on after the dropped record";
  // Writing a count above the array writes no more PCI records than it holds.
  std::string out = written([&](TEXT_STREAM& s) { n.write(s, false); });
  size_t records = 0;
  // Searching again from p + 1 moves past the match just found; the opening tag alone is searched
  // for, so a record counts once.
  for (size_t p = out.find("<pci_info>"); p != std::string::npos;
       p = out.find("<pci_info>", p + 1))
    records++;
  EXPECT_EQ(records, static_cast<size_t>(COPROC_MAX_INSTANCES));
}

// Both numbers come from opencl_device_version: "OpenCL 1.2" gives 1 x 100 + 2 = 102. A string
// that does not fit, or whose result would not fit an int, leaves 0 and is no parse error.
TEST(OpenclDevice, DerivedVersions) {
  struct Case {
    const char* version;
    int number;
    int revision;
  } cases[] = {
      {"OpenCL 1.2 AMD-APP (1800.8)", 102, 180080},
      {"OpenCL 2.0 AMD-APP (2906.10)", 200, 290610},
      {"OpenCL 1.1 (a) (12.5)", 101, 1250},  // the last parenthesis counts
      {"OpenCL 3.0 CUDA", 300, 0},
      {"Something else", 0, 0},
      // Figures too large for an int are not taken.
      {"OpenCL 99999999.9 (99999999999)", 0, 0},
  };
  for (const Case& c : cases) {
    StringReader r(std::string("<coproc_opencl><opencl_device_version>") + c.version +
                   "</opencl_device_version></coproc_opencl>");
    OPENCL_DEVICE d;
    ASSERT_EQ(d.parse(r.xp, "/coproc_opencl"), 0) << c.version;
    EXPECT_EQ(d.device_version_number, c.number) << c.version;
    EXPECT_EQ(d.device_version_revision, c.revision) << c.version;
  }
  // 4294967298 is 2^32 + 2, so its low 32 bits are 2. 17179869184 is 2^34 and would be lost in a
  // 32-bit field. The end tag "/x" shows that the caller chooses where parsing stops.
  StringReader big("<x><vendor_id>4294967298</vendor_id><global_mem_size>17179869184"
                   "</global_mem_size></x>");
  OPENCL_DEVICE d;
  ASSERT_EQ(d.parse(big.xp, "/x"), 0);
  EXPECT_EQ(d.vendor_id, 2u) << "kept in 32 bits";
  EXPECT_EQ(d.global_mem_size, 17179869184ULL);
}

// Unusable versions give 0 while the parse still succeeds. 999 x 10000000 already exceeds the int
// range, and so does 2147483647 x 10000, so the limit has to hold for the combined number and not
// just for its parts.
TEST(CoprocsParse, CalVersionNumber) {
  struct Case {
    const char* version;
    int number;
  } cases[] = {
      {"1.4.1848", 10041848},
      {"2.1.0", 20010000},
      {"1.4", 0},        // not three numbers
      {"", 0},           // none given
      {"999.0.0", 0},    // too large for an int
      {"1.2147483647.0", 0},
  };
  for (const Case& c : cases) {
    StringReader r(std::string("<coproc_ati><CALVersion>") + c.version +
                   "</CALVersion></coproc_ati>");
    COPROC_ATI a;
    ASSERT_EQ(a.parse(r.xp), 0) << c.version;
    EXPECT_EQ(a.cal_version_number, c.number) << c.version;
  }
}

TEST(PeakFlops, NvidiaEstimates) {
  // The cl_ columns go into the OpenCL description, the others into the CUDA fields. clock is in
  // kHz and cl_clock is scaled by 1e6, hence the different factors in the expected values.
  struct Case {
    const char* what;
    int major, minor, cl_major, cl_minor, clock, mps, cl_units, cl_clock;
    double expected;
  } cases[] = {
      {"capability 1", 1, 3, 0, 0, 1000, 2, 0, 0, 1000.0 * 1000 * 2 * 8 * 3},
      {"capability 2.0", 2, 0, 0, 0, 1000, 2, 0, 0, 1000.0 * 1000 * 2 * 32 * 2},
      {"capability 2.1", 2, 1, 0, 0, 1000, 2, 0, 0, 1000.0 * 1000 * 2 * 48 * 2},
      {"capability 3", 3, 0, 0, 0, 1000000, 8, 0, 0, 3.072e12},
      {"capability 7", 7, 5, 0, 0, 1000, 2, 0, 0, 1000.0 * 1000 * 2 * 128 * 2},
      {"OpenCL capability wins", 1, 0, 3, 5, 1000, 2, 0, 0, 1000.0 * 1000 * 2 * 192 * 2},
      {"no clock: OpenCL figures", 0, 0, 2, 1, 0, 0, 10, 1500, 48.0 * 2 * 10 * 1500 * 1e6},
      {"no capability: compute units", 0, 0, 0, 0, 0, 0, 10, 1500, 10.0 * 1500 * 96 * 1e6},
      {"nothing known", 0, 0, 0, 0, 0, 0, 0, 0, 5e10},
      {"clock but no capability", 0, 0, 0, 0, 1000, 4, 0, 0, 5e10},
  };
  for (const Case& c : cases) {
    COPROC_CUDA n;
    n.major = c.major;
    n.minor = c.minor;
    n.opencl_device.nv_compute_capability_major = c.cl_major;
    n.opencl_device.nv_compute_capability_minor = c.cl_minor;
    n.clockRate = c.clock;
    n.multiProcessorCount = c.mps;
    n.opencl_device.max_compute_units = c.cl_units;
    n.opencl_device.max_clock_frequency = c.cl_clock;
    EXPECT_DOUBLE_EQ(n.estimate_peak_flops(), c.expected) << c.what;
  }
}

TEST(PeakFlops, AtiAndIntelEstimates) {
  // The first three figures are the record's own fields and the rest belong to the OpenCL
  // description. The rows step down through the fallbacks: own SIMD figures, OpenCL SIMD figures,
  // compute units times 80, then the fixed 5e10.
  struct AtiCase {
    const char* what;
    int simd, wavefront;
    unsigned engine;
    int per_cu, units, width, iwidth, clock;
    double expected;
  } ati_cases[] = {
      {"SIMD figures", 20, 64, 850, 0, 0, 0, 0, 0, 20.0 * 64 * 5 * 850 * 1e6},
      {"OpenCL SIMD", 0, 0, 0, 4, 32, 16, 1, 1000, 4.0 * 32 * 2 * 16 * 1 * 1000 * 1e6},
      {"compute units", 0, 0, 0, 0, 32, 0, 0, 1000, 32.0 * 1000 * 80 * 1e6},
      {"nothing known", 0, 0, 0, 0, 0, 0, 0, 0, 5e10},
  };
  for (const AtiCase& c : ati_cases) {
    COPROC_ATI a;
    a.numberOfSIMD = c.simd;
    a.wavefrontSize = c.wavefront;
    a.engineClock = c.engine;
    a.opencl_device.amd_simd_per_compute_unit = c.per_cu;
    a.opencl_device.max_compute_units = c.units;
    a.opencl_device.amd_simd_width = c.width;
    a.opencl_device.amd_simd_instruction_width = c.iwidth;
    a.opencl_device.max_clock_frequency = c.clock;
    EXPECT_DOUBLE_EQ(a.estimate_peak_flops(), c.expected) << c.what;
  }
  // The same record is used twice: cleared it yields the fallback, and with 24 units at 1150 it
  // yields 24 x 1150 x 8 x 1e6 = 2.208e11.
  COPROC_INTEL_GPU i;
  EXPECT_DOUBLE_EQ(i.estimate_peak_flops(), 4.5e10);
  i.opencl_device.max_compute_units = 24;
  i.opencl_device.max_clock_frequency = 1150;
  EXPECT_DOUBLE_EQ(i.estimate_peak_flops(), 24.0 * 1150 * 8 * 1e6);

  // A peak_flops given in the element is kept.
  StringReader r("<coproc_intel_gpu><peak_flops>123</peak_flops></coproc_intel_gpu>");
  COPROC_INTEL_GPU given;
  ASSERT_EQ(given.parse(r.xp), 0);
  EXPECT_DOUBLE_EQ(given.peak_flops, 123);
}

// Construction alone must leave usable records. The vendor clear methods hide the one in COPROC
// and are not virtual, so clearing a vendor record through a COPROC reference would leave its type
// empty.
TEST(Coprocs, ClearedVendorRecords) {
  COPROCS c;
  EXPECT_EQ(c.entry_count, 0);
  EXPECT_STREQ(c.nvidia.type, "NVIDIA");
  EXPECT_STREQ(c.ati.type, "ATI");
  EXPECT_STREQ(c.intel_gpu.type, "intel_gpu");
  EXPECT_DOUBLE_EQ(c.ati.estimated_delay, -1);
  EXPECT_DOUBLE_EQ(c.coprocs[0].estimated_delay, -1);
  EXPECT_STREQ(proc_type_name(4), "miner_asic");
  EXPECT_STREQ(proc_type_name(9), "unknown");
  EXPECT_EQ(coproc_type_name_to_num("CUDA"), PROC_TYPE_NVIDIA_GPU);
  // Unknown names give -1 rather than 0, since 0 is PROC_TYPE_CPU.
  EXPECT_EQ(coproc_type_name_to_num("fpga"), -1);
}

TEST(CoprocsWrite, FormsAndRoundTrip) {
  COPROCS c = fixture_coprocs();
  std::string first = written([&](TEXT_STREAM& out) { c.write(out, false); });
  EXPECT_THAT(first, ::testing::StartsWith("    <coprocs>\n<coproc_cuda>\n   <count>1</count>\n"
                                           "   <name>NVIDIA GeForce GTX 770</name>\n"));
  EXPECT_THAT(first, ::testing::HasSubstr("   <maxThreadsDim>1024 1024 64</maxThreadsDim>\n"));
  EXPECT_THAT(first, ::testing::HasSubstr("   <engineClock>1000</engineClock>\n"));
  EXPECT_THAT(first, ::testing::HasSubstr("    <atirt_detected/>\n   <coproc_opencl>\n"));
  // The fixture's miner_asic entry also has two device numbers and a peak_flops of 1e9, but the
  // element closes right after count: the generic form does not carry them.
  EXPECT_THAT(first, ::testing::HasSubstr("<coproc>\n   <type>miner_asic</type>\n"
                                          "   <count>2</count>\n</coproc>\n    </coprocs>\n"));
  EXPECT_EQ(first.find("<req_secs>"), std::string::npos);

  StringReader r(first);
  COPROCS again;
  ASSERT_EQ(again.parse(r.xp), 0);
  EXPECT_EQ(again.entry_count, 4);
  // Comparing text covers what write puts out; fields it omits, such as the generic entry's device
  // numbers, can be lost in the round trip without a difference here.
  EXPECT_EQ(written([&](TEXT_STREAM& out) { again.write(out, false); }), first);

  // With requests: the request figures, and no PCI records.
  std::string req = written([&](TEXT_STREAM& out) { c.nvidia.write(out, true); });
  EXPECT_THAT(req, ::testing::HasSubstr("   <have_opencl>1</have_opencl>\n"
                                        "   <req_secs>0.000000</req_secs>\n"
                                        "   <req_instances>0.000000</req_instances>\n"
                                        "   <estimated_delay>-1.000000</estimated_delay>\n"
                                        "   <peak_flops>"));
  // The fixture's NVIDIA record does hold one PCI record, so its absence here comes from
  // include_requests.
  EXPECT_EQ(req.find("<pci_info>"), std::string::npos);
}

}  // namespace
