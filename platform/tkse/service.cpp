// Links into the service program alone: marks the process as the service, which holds receiver
// id 2 whatever name it was started under.
extern "C" int qov_tkse_service_program(void)
{
    return 1;
}
