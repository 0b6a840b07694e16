#pragma once
// The job images page's two statements as it writes them, for tests of the data layer.
#include <string>

namespace test_support {

inline const std::string kPersonLookup =
    "Select E_First, E_Last, company_id, respperson.respperson_id, passwor, resploc.sclocation_id from \r\n"
    "respperson, resploc where e_email = :username and passwor = :pass\r\n"
    "and respperson.respperson_id = resploc.respperson_id";
inline const std::string kJobLookup =
    "Select vehicleschedule.CUSTOMER_ID, Customer.n_company from vehicleschedule, \r\n"
    "customer where vehicleschedule_id = :Jobno and\r\n"
    "customer.customer_id = vehicleschedule.CUSTOMER_ID";

}  // namespace test_support
