# Test programs whose cases together run long, split into shards: CTest runs each shard as a test
# of its own (GoogleTest's sharding gives it every n-th case), so that each ends well within its
# time-out on a small or busy machine, and shards run side by side where there are cores. A case
# that is long on its own is not helped by this: it scales its workload (tests/common/TestWaits.h).
# The fault tests run one case a shard (the tables one proxy method a case).
set(TEST_SHARDS_host_fault_injection_orders_test 7)
set(TEST_SHARDS_host_fault_injection_stream_test 6)
set(TEST_SHARDS_host_fault_injection_host_test 5)
set(TEST_SHARDS_host_stream_restart_e2e_test 3)
set(TEST_SHARDS_host_history_e2e_test 2)
set(TEST_SHARDS_broker_event_sink_test 2)
set(TEST_SHARDS_broker_event_queue_test 2)
set(TEST_SHARDS_host_marketdata_flood_e2e_test 3)
