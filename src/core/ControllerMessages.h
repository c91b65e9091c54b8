#pragma once
// The controller window's own messages. Each number has exactly one handler in
// TCVOrderServerForm::WndProc.
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t WM_SRV_TRAYICON = 4035;
inline constexpr std::uint32_t WM_SRV_REFRESHORDERS = 4036;
inline constexpr std::uint32_t WM_SRV_REFRESHPOSITIONS = 4037;
inline constexpr std::uint32_t WM_SRV_CONNECT = 4038;
inline constexpr std::uint32_t WM_SRV_TRAYMENU = 4039;
inline constexpr std::uint32_t WM_SRV_PROCESSACTIONS = 4040;
inline constexpr std::uint32_t WM_SRV_REFRESHLOG = 4041;
inline constexpr std::uint32_t WM_SRV_REFRESHSTATUS = 4042;
inline constexpr std::uint32_t WM_SRV_STREAMSTARTED = 4043;
inline constexpr std::uint32_t WM_SRV_STARTUP = 4044;
inline constexpr std::uint32_t WM_SRV_HISTORYTIMER = 4045;
inline constexpr std::uint32_t WM_SRV_SHOWLOGIN = 4046;
inline constexpr std::uint32_t WM_SRV_ACCOUNTINFO = 4048;
inline constexpr std::uint32_t WM_SRV_ACCOUNTLIST = 4049;
inline constexpr std::uint32_t WM_SRV_ORDERSTATUS = 4055;
inline constexpr std::uint32_t WM_SRV_POSITIONINFO = 4057;
inline constexpr std::uint32_t WM_SRV_HISTORYDISPATCH = 4058;
inline constexpr std::uint32_t WM_SRV_HEARTBEAT = 4059;
inline constexpr std::uint32_t WM_SRV_ORDERLINK = 5038;
inline constexpr std::uint32_t WM_SRV_QUOTELINK = 5039;
inline constexpr std::uint32_t WM_SRV_GETALLORDERS = 5040;

// The retry mode every queued controller post uses unless stated otherwise.
inline constexpr int SrvRetryMode = 4;

// The mouse messages the notification icon reports in LParam of WM_SRV_TRAYICON.
inline constexpr std::intptr_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::intptr_t WM_LBUTTONUP = 0x0202;
inline constexpr std::intptr_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::intptr_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::intptr_t WM_RBUTTONUP = 0x0205;
inline constexpr std::intptr_t WM_MBUTTONDOWN = 0x0207;
