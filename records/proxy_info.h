// Proxy settings: the "proxy_info" element of init_data.xml. The record is only carried with
// the init data. The two passwords are secrets: they are stored and written back exactly as
// the client gave them, and no message ever prints them.
#pragma once

#include "support/xml_reader.h"

struct PROXY_INFO {
  bool present;  // an HTTP or SOCKS server is named
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];
  int autodetect_protocol;        // written only
  char autodetect_server_name[256];  // written only
  int autodetect_port;            // written only

  PROXY_INFO() { clear(); }
  /// Flags false, texts empty, every port 80, autodetect_protocol 0.
  void clear();
  /// Reads up to "/proxy_info" (the current tag is "proxy_info"), starting from all zeros
  /// (ports 0 too). 0, or ERR_XML_PARSE at the end of input.
  int parse(XML_READER& xp);
  /// Writes the element with the credentials escaped.
  int write(TEXT_STREAM& out) const;
};
