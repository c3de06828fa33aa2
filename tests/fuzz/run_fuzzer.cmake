# Runs the fuzz target for a bounded time. Inputs it finds go to STATE/corpus, kept between runs so the
# search resumes where it stopped; the hand-written seeds and the example settings files are only read.
set(corpus ${STATE}/corpus)
file(MAKE_DIRECTORY ${corpus})
set(seed_dirs ${SEEDS})
file(GLOB examples ${EXAMPLES}/*.ini)
if(examples)
    file(REMOVE_RECURSE ${STATE}/examples)
    file(COPY ${examples} DESTINATION ${STATE}/examples)
    list(APPEND seed_dirs ${STATE}/examples)
endif()

execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=1024 -timeout=10 -max_len=4096
        -dict=${DICTIONARY} -artifact_prefix=${STATE}/ -print_final_stats=1 ${corpus} ${seed_dirs}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} stopped with ${result}; the input that broke it is in ${STATE}")
endif()
