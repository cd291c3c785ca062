# Declarations of the events of the Telnet analyzer, as a host script loads
# them. Each event gets the connection and the originator flag first.

type Telnet::TN3270AttributePair: record { attrib_type: Telnet::TN3270AttributeType; attrib_value: count; };

event Telnet::control_code(c: connection, is_orig: bool, code: Telnet::TelnetCode, option: Telnet::TelnetOptionCode);
event Telnet::sub_option(c: connection, is_orig: bool, option: Telnet::TelnetOptionCode, payload: string);
event Telnet::terminal_type(c: connection, is_orig: bool, terminal_type: string);
event Telnet::terminal_speed(c: connection, is_orig: bool, terminal_speed: string);
event Telnet::x_display_location(c: connection, is_orig: bool, location: string);
event Telnet::environ_value(c: connection, is_orig: bool, env_type: Telnet::NewEvironTypes, env_value: string);
event Telnet::data(c: connection, is_orig: bool, data: string);
event Telnet::tn3270_orig(c: connection, is_orig: bool, aid: Telnet::TN3270AID);
event Telnet::tn3270_resp(c: connection, is_orig: bool, command_code: Telnet::TN3270CommandCode);
event Telnet::tn3270_order(c: connection, is_orig: bool, order_type: Telnet::TN3270OrderType);
event Telnet::tn3270_order_sf(c: connection, is_orig: bool, attrib: count);
event Telnet::tn3270_order_sfe(c: connection, is_orig: bool, attributes: vector of Telnet::TN3270AttributePair);
event Telnet::tn3270_order_sa(c: connection, is_orig: bool, attrib_type: Telnet::TN3270AttributeType, attrib_value: count);
event Telnet::tn3270_order_sba(c: connection, is_orig: bool, buffer_address: count);
event Telnet::tn3270_order_mf(c: connection, is_orig: bool, attributes: vector of Telnet::TN3270AttributePair);
event Telnet::tn3270_order_ra(c: connection, is_orig: bool, stop_address: count, char_to_be_repeated: count);
event Telnet::tn3270_order_eua(c: connection, is_orig: bool, stop_address: count);
event Telnet::tn3270_order_ge(c: connection, is_orig: bool, character_code: count);
event Telnet::tn3270_data(c: connection, is_orig: bool, data: string);
event Telnet::tn3270e_header(c: connection, is_orig: bool, data_type: Telnet::TN3270EDataType, request_flag: count, response_flag: count, seq_number: count, payload: string);
event Telnet::telnet_tn3270e_suboption_functions(c: connection, is_orig: bool, functions: string);
event Telnet::telnet_tn3270e_suboption_device_type(c: connection, is_orig: bool, is_request: bool, device_type: string, connect_resource: string, associate_device: string);
event Telnet::telnet_tn3270e_reject_reason(c: connection, is_orig: bool, reason: Telnet::TN3270EReasonCodes);
