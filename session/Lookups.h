#pragma once
// The job images page's two statements, in one place for the page and for the data
// layer's tests, which run them over every database the page can use.

namespace lookups {

// The person lookup: one row per location link of the person with this e-mail and password.
inline constexpr const char* kPersonLookup =
    "Select E_First, E_Last, company_id, respperson.respperson_id, passwor, resploc.sclocation_id from \r\n"
    "respperson, resploc where e_email = :username and passwor = :pass\r\n"
    "and respperson.respperson_id = resploc.respperson_id";

// The job lookup: the customer of a vehicle schedule.
inline constexpr const char* kJobLookup =
    "Select vehicleschedule.CUSTOMER_ID, Customer.n_company from vehicleschedule, \r\n"
    "customer where vehicleschedule_id = :Jobno and\r\n"
    "customer.customer_id = vehicleschedule.CUSTOMER_ID";

}  // namespace lookups
