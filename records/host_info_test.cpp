/*
 * Checks how a host record is read from and written to XML. Parse tests feed a shared fixture file
 * or short inline text through the reader and compare fields; write tests capture the output as a
 * string with written() and compare text. The fixture route goes through the whole init data
 * reader, so it also covers the hand-over to HOST_INFO::parse. Inline cases isolate single rules,
 * such as sign, letter case, unknown elements, cut input and too many platforms.
 */
#include "records/host_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/init_data.h"
#include "records/test_reader.h"
#include "support/errors.h"
#include "support/util.h"

namespace {


// The fixture's host description, read the way the init data reader hands it over.
HOST_INFO fixture_host() {
  INIT_DATA d;
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void;
  // after a failure the tests go on with whatever was read.
  EXPECT_EQ(parse_init_data_path(kInitDataFixture, d), 0);
  return d.host_info;
}

const char* kOpenclCpu =
    "<opencl_cpu_prop>\n"
    "   <platform_vendor>Vendor %d</platform_vendor>\n"
    "   <opencl_cpu_info><name>cpu %d</name><opencl_device_version>OpenCL 1.2 (3.5)"
    "</opencl_device_version></opencl_cpu_info>\n"
    "</opencl_cpu_prop>\n";

std::string opencl_cpu(int n) {
  char buf[512];
  // The number fills both placeholders: 2 gives Vendor 2 and cpu 2, so a test can tell from the
  // contents which platform landed in a slot.
  snprintf(buf, sizeof(buf), kOpenclCpu, n, n);
  return buf;
}

TEST(HostInfoParse, FixtureFields) {
  HOST_INFO h = fixture_host();
  EXPECT_EQ(h.timezone, 3600);
  EXPECT_STREQ(h.domain_name, "volunteer-pc");
  EXPECT_STREQ(h.ip_addr, "192.168.1.20");
  EXPECT_STREQ(h.host_cpid, "5f2a9c0e8d7b6a5f4e3d2c1b0a998877");
  EXPECT_EQ(h.p_ncpus, 8);
  EXPECT_STREQ(h.p_vendor, "GenuineIntel");
  EXPECT_STREQ(h.p_model,
               "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz [Family 6 Model 60 Stepping 3]");
  EXPECT_STREQ(h.p_features, "fpu vme de pse tsc msr sse sse2 vmx");
  EXPECT_DOUBLE_EQ(h.p_fpops, 3.5e9) << "negative benchmark figures are taken as positive";
  EXPECT_DOUBLE_EQ(h.p_iops, 1.2e10);
  EXPECT_DOUBLE_EQ(h.p_membw, 1e9);
  EXPECT_DOUBLE_EQ(h.p_calculated, 1766000000);
  EXPECT_FALSE(h.p_vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(h.m_nbytes, 16697683968.0);
  EXPECT_DOUBLE_EQ(h.m_cache, 8388608);
  EXPECT_DOUBLE_EQ(h.m_swap, 4294967296.0);
  EXPECT_DOUBLE_EQ(h.d_total, 5e11);
  EXPECT_DOUBLE_EQ(h.d_free, 2.5e11);
  EXPECT_STREQ(h.os_name, "Linux Debian");
  EXPECT_STREQ(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-18-686-pae]");
  EXPECT_STREQ(h.virtualbox_version, "7.0.14");
  EXPECT_STREQ(h.product_name, "") << "written only, never read";
  EXPECT_STREQ(h.mac_address, "");
  EXPECT_EQ(h.coprocs.entry_count, 4);
  // Fatal, because the lines below look into slot 0, which is meaningful only if a platform was
  // counted.
  ASSERT_EQ(h.opencl_cpu_count, 1);
  EXPECT_STREQ(h.opencl_cpus[0].platform_vendor, "Intel(R) Corporation");
  EXPECT_STREQ(h.opencl_cpus[0].device.name, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(h.opencl_cpus[0].device.max_clock_frequency, 3400);
  EXPECT_EQ(h.opencl_cpus[0].device.global_mem_size, 16697683968ULL);
  EXPECT_EQ(h.opencl_cpus[0].device.device_version_number, 201);
}

TEST(HostInfoParse, NegativeFiguresAndCase) {
  // None of the inputs equals its expected value, so a parser that stored them unchanged would
  // fail on every field.
  StringReader r(
      "<host_info><p_fpops>-5e9</p_fpops><p_iops>-1</p_iops><p_membw>-2.5</p_membw>"
      "<p_features>FPU VME SSE2</p_features></host_info>");
  HOST_INFO h;
  ASSERT_EQ(h.parse(r.xp), 0);
  EXPECT_DOUBLE_EQ(h.p_fpops, 5e9);
  EXPECT_DOUBLE_EQ(h.p_iops, 1);
  EXPECT_DOUBLE_EQ(h.p_membw, 2.5);
  EXPECT_STREQ(h.p_features, "fpu vme sse2");
}

TEST(HostInfoParse, WrittenOnlyFieldsKeepTheirValues) {
  StringReader r(
      "<host_info><product_name>New</product_name><mac_address>aa:bb</mac_address>"
      "<p_ncpus>2</p_ncpus></host_info>");
  HOST_INFO h;
  // Preset values show that parse() leaves both fields alone rather than emptying them; p_ncpus
  // shows that the rest of the record was still read.
  copy_string_bounded(h.product_name, "Old", sizeof(h.product_name));
  copy_string_bounded(h.mac_address, "00:01", sizeof(h.mac_address));
  ASSERT_EQ(h.parse(r.xp), 0);
  EXPECT_STREQ(h.product_name, "Old");
  EXPECT_STREQ(h.mac_address, "00:01");
  EXPECT_EQ(h.p_ncpus, 2);
}

TEST(HostInfoParse, UnknownContentIsReadThrough) {
  // The unknown element's nested tags are items like any other: a known one inside it is
  // taken, and an end tag of the record inside it ends the record.
  StringReader r(
      "<host_info><gadget><p_ncpus>4</p_ncpus><deep><x>1</x></deep></gadget>"
      "<timezone>60</timezone></host_info>");
  HOST_INFO h;
  ASSERT_EQ(h.parse(r.xp), 0);
  EXPECT_EQ(h.p_ncpus, 4);
  EXPECT_EQ(h.timezone, 60);

  // The end tag inside gadget makes parse() return 0 at that point, so timezone keeps the 0 from
  // the constructor and the 60 behind it is not reached.
  StringReader early("<host_info><gadget></host_info></gadget><timezone>60</timezone>");
  HOST_INFO h2;
  ASSERT_EQ(h2.parse(early.xp), 0);
  EXPECT_EQ(h2.timezone, 0);
}

TEST(HostInfoParse, CutShortKeepsWhatWasRead) {
  StringReader r("<host_info><p_ncpus>3</p_ncpus><os_name>Linux</os_name>");
  HOST_INFO h;
  // The missing end tag gives an error, yet the two elements before it stay in place because
  // fields are stored as they are met.
  EXPECT_EQ(h.parse(r.xp), ERR_XML_PARSE);
  EXPECT_EQ(h.p_ncpus, 3);
  EXPECT_STREQ(h.os_name, "Linux");
}

TEST(HostInfoParse, OpenclCpuPlatforms) {
  // One without a vendor is not counted and its slot is reused; a fifth valid one is read
  // and dropped, and the record goes on after it.
  std::string xml = "<host_info>" + opencl_cpu(1) +
                    "<opencl_cpu_prop><opencl_cpu_info><name>anon</name></opencl_cpu_info>"
                    "</opencl_cpu_prop>" +
                    opencl_cpu(2) + opencl_cpu(3) + opencl_cpu(4) + opencl_cpu(5) +
                    "<p_ncpus>16</p_ncpus></host_info>";
  StringReader r(xml);
  HOST_INFO h;
  ASSERT_EQ(h.parse(r.xp), 0);
  ASSERT_EQ(h.opencl_cpu_count, HOST_INFO_MAX_OPENCL_CPUS);
  // Platform 1 goes to slot 0, the one without a vendor fails in slot 1, platform 2 takes slot 1
  // again, then 3 and 4 fill slots 2 and 3. Slot i thus holds number i + 1.
  for (int i = 0; i < HOST_INFO_MAX_OPENCL_CPUS; i++) {
    EXPECT_EQ(h.opencl_cpus[i].platform_vendor, "Vendor " + std::to_string(i + 1));
    EXPECT_EQ(h.opencl_cpus[i].device.name, "cpu " + std::to_string(i + 1));
    EXPECT_EQ(h.opencl_cpus[i].device.device_version_revision, 350);
  }
  // This element follows the fifth platform, so 16 shows that the dropped one was read to its end.
  EXPECT_EQ(h.p_ncpus, 16);
}

TEST(HostInfoWrite, SectionsAndEscaping) {
  HOST_INFO h;
  h.timezone = -18000;
  copy_string_bounded(h.domain_name, "box", sizeof(h.domain_name));
  copy_string_bounded(h.ip_addr, "10.0.0.1", sizeof(h.ip_addr));
  copy_string_bounded(h.p_vendor, "A&B <Co>", sizeof(h.p_vendor));
  copy_string_bounded(h.os_name, "Linux", sizeof(h.os_name));
  copy_string_bounded(h.mac_address, "00:11", sizeof(h.mac_address));
  h.p_ncpus = 2;
  h.p_fpops = 1.5;

  std::string bare = written([&](TEXT_STREAM& out) { h.write(out, false, false); });
  // The whole text is compared, which fixes element order and the six decimals of %f. The
  // ampersand and the less-than sign are escaped and the greater-than sign is not. mac_address
  // appears without include_net_info because write() tests just whether it is set.
  EXPECT_EQ(bare,
            "<host_info>\n"
            "    <timezone>-18000</timezone>\n"
            "    <host_cpid></host_cpid>\n"
            "    <p_ncpus>2</p_ncpus>\n"
            "    <p_vendor>A&amp;B &lt;Co></p_vendor>\n"
            "    <p_model></p_model>\n"
            "    <p_features></p_features>\n"
            "    <p_fpops>1.500000</p_fpops>\n"
            "    <p_iops>0.000000</p_iops>\n"
            "    <p_membw>0.000000</p_membw>\n"
            "    <p_calculated>0.000000</p_calculated>\n"
            "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
            "    <m_nbytes>0.000000</m_nbytes>\n"
            "    <m_cache>0.000000</m_cache>\n"
            "    <m_swap>0.000000</m_swap>\n"
            "    <d_total>0.000000</d_total>\n"
            "    <d_free>0.000000</d_free>\n"
            "    <os_name>Linux</os_name>\n"
            "    <os_version></os_version>\n"
            "    <mac_address>00:11</mac_address>\n"
            "</host_info>\n");

  std::string full = written([&](TEXT_STREAM& out) { h.write(out, true, true); });
  EXPECT_THAT(full, ::testing::HasSubstr("    <timezone>-18000</timezone>\n"
                                         "    <domain_name>box</domain_name>\n"
                                         "    <ip_addr>10.0.0.1</ip_addr>\n"
                                         "    <host_cpid>"));
  EXPECT_THAT(full, ::testing::HasSubstr("    <coprocs>\n    </coprocs>\n</host_info>\n"));
}

TEST(HostInfoWrite, FixtureRoundTrip) {
  HOST_INFO h = fixture_host();
  // The fixture leaves product_name empty, and write() would omit it; a value with an ampersand
  // brings the escaping in.
  copy_string_bounded(h.product_name, "Box & Co", sizeof(h.product_name));
  std::string first = written([&](TEXT_STREAM& out) { h.write(out, true, true); });
  EXPECT_THAT(first, ::testing::HasSubstr("    <product_name>Box &amp; Co</product_name>\n"));
  StringReader r(first);
  HOST_INFO again;
  ASSERT_EQ(again.parse(r.xp), 0);
  // parse() does not take these two, so they are carried over by hand; without that the second
  // text would lack product_name.
  copy_string_bounded(again.product_name, h.product_name, sizeof(again.product_name));
  copy_string_bounded(again.mac_address, h.mac_address, sizeof(again.mac_address));
  EXPECT_EQ(written([&](TEXT_STREAM& out) { again.write(out, true, true); }), first);
}

TEST(HostInfo, ClearLeavesCoprocessors) {
  HOST_INFO h = fixture_host();
  h.clear();
  EXPECT_EQ(h.p_ncpus, 0);
  EXPECT_STREQ(h.os_name, "");
  EXPECT_EQ(h.opencl_cpu_count, 0);
  // INIT_DATA::clear empties coprocs with a call of its own for this reason.
  EXPECT_EQ(h.coprocs.entry_count, 4);
}

}  // namespace
