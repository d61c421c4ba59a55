# Top-level entry points: `make run` builds and starts the client, `make test` builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, `make bench` runs the
# benchmarks, `make tsan` runs the lock-free sharing tests under ThreadSanitizer, `make fuzz`
# builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (FUZZ=<name> picks one,
# FUZZ_JOBS=<n> runs n at once), each under a 2 GB memory limit.
# Each target installs missing Debian packages first.

# Every tool the targets run is a Debian package, so the system's own folders come first: an
# interpreter manager's python3 ahead of them in PATH lacks the Debian Python modules the test
# servers import, and each of its starts costs seconds.
export PATH := /usr/sbin:/usr/bin:/sbin:/bin:$(PATH)

JOBS ?= $(shell nproc)
# How many tests ctest runs at once (JOBS stays the build's). Most of the suite's long tests wait
# rather than compute (films played in real time, rate-limited servers, retry timers): one test a
# core left a two-core machine a little over one core busy, so two run a core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)
# A new build folder is generated for Ninja when it is installed: it starts a program's compiles
# before the libraries it links are linked, and its start-up and dependency checks cost less than
# make's. A folder made before keeps the generator it was made with (`cmake --build` runs either).
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)

FUZZ_SECONDS ?= 300
FUZZ ?=
FUZZ_JOBS ?= 1

.PHONY: deps deps-run test test-costs tsan run bench fuzz clean

deps:
	@bash scripts/install-deps.sh

# What building and running the client needs, without the tests' packages.
deps-run:
	@bash scripts/install-deps.sh run

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_SYSTEM_ALLOC=ON $(LAUNCHER)

# CTest starts the longest tests first when it knows their times. A tree that has not run its
# tests yet takes the times in testing/test_costs.txt (CTest's own file format); each run then
# records its own.
COST_DATA := build/test/Testing/Temporary/CTestCostData.txt

test: deps build/test/CMakeCache.txt
	cmake --build build/test -j $(JOBS)
	@test -f $(COST_DATA) || { mkdir -p $(dir $(COST_DATA)) && cp testing/test_costs.txt $(COST_DATA); }
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# After a whole `make test` on the machine whose times should count (two cores), keeps that run's
# times of the tests of 2 s or more in testing/test_costs.txt, longest first, for the next fresh
# tree.
test-costs:
	@test -f $(COST_DATA) || { echo "no $(COST_DATA): run make test first"; exit 1; }
	@{ awk '/^---/ { exit } $$3 >= 2 { print }' $(COST_DATA) | sort -k3,3 -gr; echo ---; } \
	  > testing/test_costs.txt.new && mv testing/test_costs.txt.new testing/test_costs.txt

build/tsan/CMakeCache.txt: | deps
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_SYSTEM_ALLOC=ON $(LAUNCHER)

# The tests of code shared between threads, under ThreadSanitizer: the base library's threads,
# frame and reactors; the transfer server's start, stop, serving and uploads (its own thread
# beside the caller's); the framework's threads, sync objects, event queues and the posts and
# sends that cross threads; the engine's socket proxy, speed limit and tunnel on a frame thread;
# the transfer layer's devices, super-node pings and start-stop cycles on a frame thread; the engine
# API's board readers, setters and posted calls across task starts, stops and the engine's stop.
TSAN_COMMON_TESTS := ShareBoard*:WaitThread*:Threads*:Network*:AsynFrame*:FrameStop*:Reactor*:SocketReactor*:FsReactor*:DnsReactor*:Notice*:Selector*:TimerWheel*:Clock/TimerTick*
TSAN_HTTP_TESTS := GetTest*:PortTest*:UploadTest*
TSAN_ENGINE_TESTS := *SocketProxy*:*SpeedLimit*:*HttpTunnel*:ReporterTest.UserActions*:EngineTest.BoardReaders*:EngineBoardClockTest.*:EngineApiTest.Guarded*:EngineApiTest.PriorityJobs*:MiniHttpTest.FinishedJobEnds*:MiniHttpTest.RefusedStatusEnds*:P2pClockTest.BufferReturned*:*HttpPipeNginx.BufferWait*:FtpPipeServer.BufferWait*:FileInfoTest.BackgroundSaves*:FileInfoTest.StreamingCache*
TSAN_PTL_TESTS := PtlFrameTest*:*PtlRunsTest*:PtlTcpTest*:PtlSuperNodeTest*:PtlCycleTest*
# The download manager's thread: its posts from many threads, the settings calls from four
# threads, the unwaited setters and the unwaited user actions.
TSAN_VZM_TESTS := WzFrame*:VzmManagerTest.FourThreads*:VzmManagerTest.SettingsCalls*:VzmManagerTest.UnwaitedUserActions*
# Streaming reads posted from the test's thread while the frame thread downloads and the file
# threads write and read back.
TSAN_VOD_TESTS := VodDataManagerTest.*
# A reader thread streaming through vz_vod_read_file while the engine thread downloads; the
# written-file view read on one thread while another records writes and takes units back.
TSAN_VOD_ENGINE_TESTS := VodEngineTest.*:FileReadViewTest.*
# Small HTTP jobs and cloud actions ended or cancelled while the engine thread delivers their events;
# tree records posted from the test's thread, handed on the manager thread's timer to the record
# writer's thread (its files flushed on the flush threads), calls about other files while it
# flushes, and a call that hands the queue to the writer's next batch.
TSAN_VZM_JOB_TESTS := JobsRace*:MiniTaskTest.EndedJobIsReported*:TreeInterfaceTest.Posted*:TreeInterfaceTest.TheRecordWriter*:TreeInterfaceTest.ARecordQueued*
# Portable-storage actions answered on the engine thread while the dispatch tick walks the list.
TSAN_VZM_STROVAL_TESTS := StrovalTest.*
TSAN_FRAMEWORK_TESTS := EuiThread*:SyncTest*:EuiWaitDeadline*:EventQueueTest*:EventDispatchTest.SendFromAnotherThread*:EventDispatchTest.DroppedQueuedEvent*:DelegateTest.CrossThread*:DelegateTest.EventsFromAnotherThread*:ResourceManagerTest.PicturesDecodedAhead*:ES2RendererTest.FramesFromAnotherThread*:ES2RendererTest.HeldPictures*:ES2RendererTest.HandedOverSetUp*:VideoWindowTest.APlayersLayout*
# The headless screen composing a video layer drawn on the GL thread while that thread wakes it.
TSAN_PLATFORM_TESTS := Compositor.HeadlessLayer*:Compositor.LayerPicture*
# The download list's running table read by vzm_get_task_running_status from four threads while
# the manager thread refreshes it from running downloads.
TSAN_VZM_LIST_TESTS := TaskCallsTest.RunningStatusFromFourThreads:DownloadListTest.WaitingTaskStarts*
# The media player's playback engine: its control, decode and render threads over local films,
# closes from every state, closes from another thread at every step of an open while that thread
# asks about the film, seeks and the picture-output switch; the byte source's local reads.
# Subtitle files loaded, stopped and searched through an engine slot while another thread asks
# for the text due.
TSAN_SUBTITLE_TESTS := SubtitleSlot.*
TSAN_PLAYER_TESTS := EngineTest.LocalFilmLifecycle:EngineTest.FilmsWithOneStream:EngineTest.BadFiles*:EngineTest.CloseFromEveryState:EngineTest.ClosedAtEveryStepOfAnOpen:EngineTest.Seeks:EngineTest.PauseResumesWithoutJump:EngineTest.PictureOutputSwitch:IoLocal*:EngineRules.ASlotWait*:StreamSourceTest.ReadingThreadAtTheEnd*:DecoderWarmUp.*
# The H.264 section path: its preparation thread writing and opening sections while the engine's
# control and video decode threads pace it and take its pictures, across seeks and closes.
TSAN_SECTION_TESTS := SectionPathTest.*
# The catalogue data service: its job callbacks on the manager and engine threads and its answers
# on the UI thread, against the catalogue stand-in.
TSAN_VANTOR_TESTS := CatalogueServiceTest.EveryGetter*:CatalogueServiceTest.AnswersPostedWhileTheServiceEnds*:CatalogueServiceTest.Memory*:CataloguePictureTest.TwoRequests*
# The app services: settings and host-table downloads ending on the manager thread, rating and ad
# report POSTs ending on the engine thread, their answers on the UI thread.
TSAN_VANTOR_SERVICE_TESTS := AppServicesTest.SettingsDefaults*:AppServicesTest.HostTable*:AppServicesTest.Ratings*:AdReportTest.Clicks*:VersionCheckTest.KindOne*
# The byte source's reading thread filling its ring from a streaming task (from the written file
# through its view, the rest through the manager) while the decoder's thread reads, seeks and
# closes; streaming reads and running status through the manager.
TSAN_STREAM_TESTS := StreamSourceTest.*
TSAN_VOD_TASK_TESTS := VodTaskTest.*
# The whole client: the loading screen's downloads ending on the manager thread and the push
# registrations' POSTs ending on the engine thread, their answers on the UI thread; posters
# decoded on the picture worker and handed to the UI thread, with pages torn down meanwhile;
# the loading screen's background decoded on a thread of its own.
TSAN_VANTOR_APP_TESTS := AppStartTest.TheNextStart*:AppStartTest.ARebuilt*:AppShellTest.Push*:PosterDecodeTest.*
# Archive extraction cancelled from another thread (the cancel button on the UI thread, or a
# plain thread) while the worker is between blocks, and the library left during an extraction.
TSAN_VANTOR_ZIP_SHELL_TESTS := UnzipCancel.*
TSAN_VANTOR_ZIP_TESTS := LocalZipTest.CancelButton*:LocalZipTest.Leaving*
# The Wi-Fi transfer window: upload events posted from the server thread to the UI thread, and
# the window closed (the server stopped and joined) while an upload is in progress.
TSAN_VANTOR_WIFI_TESTS := WifiWndTest.Curl*:WifiWndTest.KeyUploads*:WifiWndTest.ClosingDuring*:WifiWndTest.StopReceiving*
# The member callback posting login answers from the manager thread and the feedback post ending
# on the engine thread, both handled on the UI thread.
TSAN_VANTOR_MEMBER_TESTS := MemberAccountTest.Remembered*:MemberAccountTest.Information*
# The offline space left while the manager thread posts the cloud client's answers.
TSAN_VANTOR_CLOUD_TESTS := CloudPlayTest.LeavingWhileAnswersArrive*
# The LAN search stopped, and the engine stopped, while its connects and receives wait on the
# engine thread; the LAN video library's windows with sweep answers from the engine thread and
# password and list downloads ending on the manager thread, closed (the module released at the
# client's end) with a sweep in flight.
TSAN_LAN_SEARCH_TESTS := LanSearchTest.StopCancels*:LanSearchQuitTest.*
TSAN_VANTOR_LAN_TESTS := VideoLibWndTest.*
# The microblog clients called from workers at once (the secrets file's lock, the per-thread
# prefix buffer, libcurl's start-up).
TSAN_VANTOR_WEIBO_TESTS := WeiboClientTest.LinkingBothAtOnce*:WeiboClientTest.Tencent*:WeiboLength.*
# The share window's linking, token-exchange and sending workers with their events to the UI
# thread, and windows closed while a worker still runs.
TSAN_VANTOR_SHARE_TESTS := PageWeiboTest.*

# Races inside libraries built without the sanitizer are suppressed by testing/tsan.supp.
tsan: export TSAN_OPTIONS := suppressions=$(CURDIR)/testing/tsan.supp
tsan: deps build/tsan/CMakeCache.txt
	cmake --build build/tsan -j $(JOBS) --target common_tests http_service_tests quorvan_framework_tests download_engine_tests
	./build/tsan/common/common_tests --gtest_filter='$(TSAN_COMMON_TESTS)'
	./build/tsan/http_service/http_service_tests --gtest_filter='$(TSAN_HTTP_TESTS)'
	./build/tsan/quorvan_framework/quorvan_framework_tests --gtest_filter='$(TSAN_FRAMEWORK_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target platform_tests
	./build/tsan/platform/platform_tests --gtest_filter='$(TSAN_PLATFORM_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_ENGINE_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_PTL_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target ozm_player_lib_tests
	./build/tsan/ozm_player_lib/ozm_player_lib_tests --gtest_filter='$(TSAN_PLAYER_TESTS)'
	./build/tsan/ozm_player_lib/ozm_player_lib_tests --gtest_filter='$(TSAN_SECTION_TESTS)'
	./build/tsan/ozm_player_lib/ozm_player_lib_tests --gtest_filter='$(TSAN_SUBTITLE_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_VZM_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_VOD_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_VOD_ENGINE_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target vantor_tests
	./build/tsan/vantor/vantor_tests --gtest_filter='$(TSAN_VANTOR_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target download_engine_vzm_tests
	./build/tsan/download_engine/download_engine_vzm_tests --gtest_filter='$(TSAN_VZM_LIST_TESTS)'
	./build/tsan/download_engine/download_engine_vzm_tests --gtest_filter='$(TSAN_VZM_JOB_TESTS)'
	./build/tsan/vantor/vantor_tests --gtest_filter='$(TSAN_VANTOR_SERVICE_TESTS)'
	./build/tsan/ozm_player_lib/ozm_player_lib_tests --gtest_filter='$(TSAN_STREAM_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target download_engine_vzm_tests
	./build/tsan/download_engine/download_engine_vzm_tests --gtest_filter='$(TSAN_VOD_TASK_TESTS)'
	./build/tsan/download_engine/download_engine_vzm_tests --gtest_filter='$(TSAN_VZM_STROVAL_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target vantor_app_tests
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_APP_TESTS)'
	cmake --build build/tsan -j $(JOBS) --target vantor_shell_tests
	./build/tsan/vantor/vantor_shell_tests --gtest_filter='$(TSAN_VANTOR_ZIP_SHELL_TESTS)'
	./build/tsan/vantor/vantor_tests --gtest_filter='$(TSAN_VANTOR_ZIP_TESTS)'
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_WIFI_TESTS)'
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_MEMBER_TESTS)'
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_CLOUD_TESTS)'
	./build/tsan/download_engine/download_engine_tests --gtest_filter='$(TSAN_LAN_SEARCH_TESTS)'
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_LAN_TESTS)'
	./build/tsan/vantor/vantor_tests --gtest_filter='$(TSAN_VANTOR_WEIBO_TESTS)'
	./build/tsan/vantor/vantor_app_tests --gtest_filter='$(TSAN_VANTOR_SHARE_TESTS)'

build/release/CMakeCache.txt: | deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)

# The client alone, in a Release folder of its own without the tests. A start with nothing to
# build prints only the client's own lines.
build/run/CMakeCache.txt: | deps-run
	cmake -S . -B build/run $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF $(LAUNCHER)

run: deps-run build/run/CMakeCache.txt
	@bash -o pipefail -c 'cmake --build build/run -j $(JOBS) --target lumbra-hd | { grep -vx \
	  -e "ninja: no work to do." -e "\[0/[0-9]*\] Re-checking globbed directories\.\.\." || true; }'
	@bash scripts/run-client.sh build ./build/run/vantor/lumbra-hd $(ARGS)

# Every benchmark program, then the tour's tap-to-paint latency (a tap on a channel tab to that
# page's first paint, through the X server, beside one 60 Hz frame: testing/tour/tap_bench.py).
# Each program's figures go to build/release/bench-out/<program>.json, and the run ends with the
# README's benchmark table computed from them (scripts/bench_table.py, rows in
# scripts/bench_rows.json). `make bench BENCH="common_digest_bench common_mempool_bench"` builds
# and runs only those programs (BENCH=tap_bench the tap latency alone).
BENCH_OUT = build/release/bench-out
bench: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS) --target $(if $(BENCH),$(filter-out tap_bench,$(BENCH)) \
	  $(if $(filter tap_bench,$(BENCH)),lumbra-hd),benchmarks lumbra-hd)
	@rm -rf $(BENCH_OUT); mkdir -p $(BENCH_OUT); cut -d' ' -f1 /proc/loadavg > $(BENCH_OUT)/load.txt
	@for b in $(if $(BENCH),$(addprefix build/release/bench-bin/,$(filter-out tap_bench,$(BENCH))),build/release/bench-bin/*); do \
	  n=$$(basename $$b); echo "== $$b"; cut -d' ' -f1 /proc/loadavg > $(BENCH_OUT)/$$n.load; \
	  "$$b" --benchmark_min_time=0.2 \
	    --benchmark_out=$(BENCH_OUT)/$$n.json --benchmark_out_format=json; echo $$? > $(BENCH_OUT)/$$n.rc; \
	done
	@if [ -z "$(BENCH)" ] || [ -n "$(filter tap_bench,$(BENCH))" ]; then echo "== tap to paint"; \
	  cut -d' ' -f1 /proc/loadavg > $(BENCH_OUT)/tap_bench.load; \
	  python3 testing/tour/tap_bench.py --build build/release --client build/release/vantor/lumbra-hd \
	  | tee $(BENCH_OUT)/tap_bench.txt; fi
	@echo "== the README's benchmark table"; python3 scripts/bench_table.py --out $(BENCH_OUT) $(if $(BENCH),--only-run)

build/fuzz/CMakeCache.txt: | deps
	cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_SYSTEM_ALLOC=ON $(LAUNCHER)

fuzz: deps build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS) "$(FUZZ)" $(FUZZ_JOBS)

clean:
	rm -rf build
